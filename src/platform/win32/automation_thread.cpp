#include "platform/win32/automation_thread.h"

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/com.h"
#include "platform/win32/handles.h"

namespace rd::win32 {

namespace {

[[noreturn]] void ThrowLastError() { throw Error(FailureFromSystemError(::GetLastError())); }

UniqueHandle NewEvent(bool manualReset) {
    UniqueHandle event(::CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr));
    if (!event) ThrowLastError();
    return event;
}

// Waits for the handle while dispatching this thread's messages; false when the time ran out.
bool WaitServicing(HANDLE handle, std::uint32_t timeoutMs) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        DWORD wait = INFINITE;
        if (timeoutMs != kInfinite) {
            const ULONGLONG elapsed = ::GetTickCount64() - start;
            if (elapsed >= timeoutMs) return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
            wait = static_cast<DWORD>(timeoutMs - elapsed);
        }
        const DWORD result = ::MsgWaitForMultipleObjects(1, &handle, FALSE, wait, QS_ALLINPUT);
        if (result == WAIT_OBJECT_0) return true;
        if (result != WAIT_OBJECT_0 + 1) return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
        DispatchThreadMessages();
    }
}

// The objects of one thread: the first is the one it was made for, the others came back
// from calls on it. Only that thread touches them. Each new first object starts a new
// generation; what is left over from an older one is gone.
struct Objects {
    std::vector<ComPtr<IDispatch>> items;
    std::int32_t generation = 0;
    void Clear() {
        while (!items.empty()) items.pop_back();  // newest first
    }
};

// One piece of work for the object's thread. Both threads hold it, so that an abandoned job
// stays valid until the object's thread is done with it.
struct Job {
    std::function<Variant(Objects&)> work;
    UniqueHandle done = NewEvent(true);
    Variant result;
    std::exception_ptr error;
};

// What the caller and the object's thread share.
class Line {
public:
    explicit Line(DWORD apartment) : apartment_(apartment) {}

    std::shared_ptr<Job> Post(std::function<Variant(Objects&)> work) {
        auto job = std::make_shared<Job>();
        job->work = std::move(work);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The thread may still be stuck in an abandoned call; nothing waits behind it.
            if (abandoned_) throw CallTimedOutError();
            if (closing_) throw Error(kObjectRequired);
            jobs_.push_back(job);
        }
        ::SetEvent(wake_.get());
        return job;
    }

    // The job's result, or its error; abandons the line when the job outlives timeoutMs.
    Variant Await(const std::shared_ptr<Job>& job, std::uint32_t timeoutMs) {
        if (!WaitServicing(job->done.get(), timeoutMs)) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                abandoned_ = true;
            }
            Close();
            throw CallTimedOutError();
        }
        if (job->error) std::rethrow_exception(job->error);
        return std::move(job->result);
    }

    // No more work: the thread releases the objects and ends once it is through what it has.
    void Close() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        ::SetEvent(wake_.get());
    }

    // The object's thread.
    void Serve() {
        const ComApartment apartment(apartment_);
        Objects objects;
        for (;;) {
            std::shared_ptr<Job> job;
            bool closing = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!jobs_.empty()) {
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                closing = closing_;
            }
            if (!job) {
                if (closing) break;
                // A single-threaded apartment keeps its queue serviced while it waits.
                WaitServicing(wake_.get(), kInfinite);
                continue;
            }
            try {
                if (FAILED(apartment.result())) throw Error(static_cast<std::int32_t>(apartment.result()));
                job->result = job->work(objects);
            } catch (...) {
                job->error = std::current_exception();
            }
            job->work = nullptr;  // what it captured goes on this thread
            ::SetEvent(job->done.get());
        }
        objects.Clear();  // on the thread they belong to, before the apartment goes
    }

    bool Abandoned() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return abandoned_;
    }

private:
    DWORD apartment_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool closing_ = false;
    bool abandoned_ = false;
    UniqueHandle wake_ = NewEvent(false);
};

DWORD WINAPI LineThread(void* parameter) {
    const std::unique_ptr<std::shared_ptr<Line>> line(static_cast<std::shared_ptr<Line>*>(parameter));
    (*line)->Serve();
    return 0;
}

std::shared_ptr<Line> StartLine(DWORD apartment) {
    auto line = std::make_shared<Line>(apartment);
    auto parameter = std::make_unique<std::shared_ptr<Line>>(line);
    // Never joined: a thread stuck in an abandoned call ends with the process.
    const UniqueHandle thread(::CreateThread(nullptr, 0, LineThread, parameter.get(), 0, nullptr));
    if (!thread) ThrowLastError();
    parameter.release();  // the thread owns it now
    return line;
}

// One object of a line, called from the caller's thread. A first object that owns its line
// ends the line when it goes; one on a line that serves one caller after another only gives up
// its objects.
class ThreadedObject final : public AutomationObject {
public:
    using AutomationObject::Call;
    ThreadedObject(std::shared_ptr<Line> line, std::size_t slot, std::int32_t generation, bool ownsLine)
        : line_(std::move(line)), slot_(slot), generation_(generation), ownsLine_(ownsLine) {}
    ThreadedObject(const ThreadedObject&) = delete;
    ThreadedObject& operator=(const ThreadedObject&) = delete;
    ~ThreadedObject() override {
        if (slot_ == 0 && ownsLine_) {
            line_->Close();
            return;
        }
        try {
            line_->Post([slot = slot_, generation = generation_](Objects& objects) {
                if (generation != objects.generation) return Variant();
                if (slot == 0) objects.Clear();
                else if (slot < objects.items.size()) objects.items[slot].reset();
                return Variant();
            });
        } catch (const Error&) {
            // The line is closed or stuck: the thread releases it when it ends.
        }
    }

    Variant Call(std::wstring_view name, const std::vector<Variant>& args, std::uint32_t timeoutMs) override {
        // An object of this thread's apartment cannot be handed to another without marshaling.
        for (const Variant& arg : args)
            if (arg.Holds<Variant::Object>()) throw Error(kTypeMismatch);
        std::weak_ptr<Line> weakLine = line_;
        auto job = line_->Post([member = std::wstring(name), args, slot = slot_, generation = generation_, weakLine,
                                ownsLine = ownsLine_](Objects& objects) {
            if (generation != objects.generation || slot >= objects.items.size() || !objects.items[slot])
                throw Error(kObjectRequired);
            Variant result;
            {
                DispatchObject target(objects.items[slot]);
                result = target.Call(member, args);
            }
            // An object that comes back stays on this thread; the caller gets a stand-in.
            if (result.Holds<Variant::Object>()) {
                const auto* returned = dynamic_cast<const DispatchObject*>(result.Get<Variant::Object>().get());
                const std::shared_ptr<Line> line = weakLine.lock();
                if (returned == nullptr || returned->get() == nullptr || !line) return Variant(Variant::Object());
                objects.items.push_back(ComPtr<IDispatch>::Retain(returned->get()));
                result = Variant(Variant::Object(
                    std::make_shared<ThreadedObject>(line, objects.items.size() - 1, generation, ownsLine)));
            }
            return result;
        });
        return line_->Await(job, timeoutMs);
    }

    void Release(std::uint32_t timeoutMs) override {
        if (slot_ != 0) return;  // given up when the stand-in goes
        std::shared_ptr<Job> job;
        try {
            job = line_->Post([generation = generation_](Objects& objects) {
                if (generation == objects.generation) objects.Clear();
                return Variant();
            });
        } catch (const Error&) {
            return;  // abandoned or already released
        }
        if (ownsLine_) line_->Close();
        try {
            line_->Await(job, timeoutMs);
        } catch (const Error&) {
            // Not waited for any longer; the thread still releases it when it can.
        }
        generation_ = -1;  // nothing more of it to give up
    }

private:
    std::shared_ptr<Line> line_;
    std::size_t slot_;
    std::int32_t generation_;
    bool ownsLine_;
};

// Makes a first object on the line with make(), within timeoutMs; its generation.
std::int32_t MakeFirstObject(Line& line, std::function<ComPtr<IDispatch>()> make, std::uint32_t timeoutMs) {
    auto job = line.Post([make = std::move(make)](Objects& objects) {
        objects.Clear();
        ++objects.generation;
        objects.items.resize(1);
        objects.items[0] = make();
        return Variant(objects.generation);
    });
    return ToInt32(line.Await(job, timeoutMs));
}

// Makes the first object of a new line, within timeoutMs.
std::unique_ptr<AutomationObject> FirstObjectOnItsOwnThread(std::function<ComPtr<IDispatch>()> make,
                                                            std::uint32_t timeoutMs) {
    std::shared_ptr<Line> line = StartLine(COINIT_MULTITHREADED);
    std::int32_t generation = 0;
    try {
        generation = MakeFirstObject(*line, std::move(make), timeoutMs);
    } catch (...) {
        line->Close();
        throw;
    }
    return std::make_unique<ThreadedObject>(std::move(line), 0, generation, true);
}

ComPtr<IDispatch> Bound(const std::wstring& moniker) {
    std::unique_ptr<AutomationObject> bound = BindAutomationObject(moniker);
    auto* dispatch = dynamic_cast<DispatchObject*>(bound.get());
    if (dispatch == nullptr || dispatch->get() == nullptr) throw Error(kObjectRequired);
    return ComPtr<IDispatch>::Retain(dispatch->get());
}

}  // namespace

void DispatchThreadMessages() {
    MSG msg{};
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

std::unique_ptr<AutomationObject> CreateAutomationObjectOnItsOwnThread(std::wstring_view progId,
                                                                       std::uint32_t timeoutMs) {
    return FirstObjectOnItsOwnThread([id = std::wstring(progId)] { return CreateDispatch(id); }, timeoutMs);
}

struct AutomationThread::State {
    std::shared_ptr<Line> line;
};

AutomationThread::AutomationThread() : state_(std::make_unique<State>()) {}

AutomationThread::~AutomationThread() {
    if (state_->line) state_->line->Close();
}

std::unique_ptr<AutomationObject> AutomationThread::Bind(std::wstring_view moniker, std::uint32_t timeoutMs) {
    // A thread still stuck in an abandoned call serves nobody again. The thread is a
    // single-threaded apartment: the management service's scripting objects are
    // apartment-threaded, and for a multithreaded one COM would host them on a thread of its
    // own and marshal every call to them, at several times the cost of the calls themselves.
    if (!state_->line || state_->line->Abandoned()) state_->line = StartLine(COINIT_APARTMENTTHREADED);
    const std::int32_t generation =
        MakeFirstObject(*state_->line, [name = std::wstring(moniker)] { return Bound(name); }, timeoutMs);
    return std::make_unique<ThreadedObject>(state_->line, 0, generation, false);
}

}  // namespace rd::win32
