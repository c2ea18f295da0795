// Late-bound automation against objects that the system itself provides: the failure
// numbers, and every kind of value across a call and back.
#include <gtest/gtest.h>

#include "platform/win32/win32_platform.h"
#include "test_support.h"

namespace {

using rd::Variant;
using rd::win32::Win32Platform;
using rdtest::TestWindow;

// Each constant is a 32-bit failure code whose top bit is set, so the cast makes it negative to
// match the signed value that Number() gives: 0x800401F3 becomes -2147221005.
constexpr std::int32_t kClassString = static_cast<std::int32_t>(0x800401F3u);  // CO_E_CLASSSTRING
constexpr std::int32_t kUnknownName = static_cast<std::int32_t>(0x80020006u);  // DISP_E_UNKNOWNNAME
constexpr std::int32_t kKeyExists = static_cast<std::int32_t>(0x800A01C9u);    // key already there

// Gives the number of the rd::Error that the call throws, or 0 if it returns normally. A
// comparison with a nonzero number therefore also proves that the call threw. An exception of
// another type is not caught here and fails the test.
template <class F>
std::int32_t ErrorNumberOf(F&& call) {
    try {
        call();
    } catch (const rd::Error& e) {
        return e.Number();
    }
    return 0;
}

TEST(Automation, CreatingAnUnregisteredClassRaisesItsFailureNumber) {
    Win32Platform platform;
    EXPECT_EQ(ErrorNumberOf([&] { platform.CreateObject(L"RdTest.NoSuchClass", rd::kInfinite); }), kClassString);
}

TEST(Automation, BindingAMonikerThatNamesNothingRaisesAFailure) {
    Win32Platform platform;
    // Failure codes are negative, so this accepts whichever one the system picks for the moniker,
    // while a call that threw nothing would give 0 and fail.
    EXPECT_LT(ErrorNumberOf([&] { platform.GetObject(L"rdtestnosuchmoniker:nothing"); }), 0);
}

// Scripting.Dictionary stores what it is given and hands it back: a round trip through both
// conversions.
class AutomationDictionary : public testing::Test {
protected:
    // Declared before the dictionary, because the dictionary's initializer uses it and members are
    // destroyed in reverse order, so the platform outlives the object.
    Win32Platform platform_;
    std::unique_ptr<rd::AutomationObject> dictionary_ = platform_.CreateObject(L"Scripting.Dictionary", rd::kInfinite);
};

TEST_F(AutomationDictionary, EveryKindOfValueComesBackAsItWent) {
    const std::vector<Variant> values = {
        Variant(),
        Variant(std::int16_t{-7}),
        Variant(std::int32_t{70000}),
        Variant(2.5),
        Variant(rd::VariantBool{rd::kTrue}),
        Variant(rd::VariantBool{rd::kFalse}),
        Variant(L"Domivane \u00E4"),
        Variant(L""),
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The keys run from k0 to k7, a new one for each value, so Add never meets a key that is
        // already there.
        const Variant key(L"k" + std::to_wstring(i));
        dictionary_->Call(L"Add", {key, values[i]});
        const Variant back = dictionary_->Call(L"Item", {key});
        // The kind is checked apart from the value, so a 16-bit -7 that came back as a 32-bit -7
        // would show up as a changed kind.
        EXPECT_EQ(back.value().index(), values[i].value().index()) << "value " << i;
        EXPECT_TRUE(back.value() == values[i].value()) << "value " << i;
    }
    // The count is 8 only if the empty value and the empty string were stored as entries too.
    EXPECT_TRUE(dictionary_->Call(L"Count", {}).value() ==
                Variant(static_cast<std::int32_t>(values.size())).value());
}

TEST_F(AutomationDictionary, AnObjectComesBackAsAnObjectThatCanBeCalled) {
    std::shared_ptr<rd::AutomationObject> inner = platform_.CreateObject(L"Scripting.Dictionary", rd::kInfinite);
    inner->Call(L"Add", {Variant(L"a"), Variant(std::int32_t{1})});
    dictionary_->Call(L"Add", {Variant(L"inner"), Variant(inner)});

    const Variant back = dictionary_->Call(L"Item", {Variant(L"inner")});
    // The kind is checked first and the pointer after it, because the last line calls through that
    // pointer.
    ASSERT_TRUE(back.Holds<Variant::Object>());
    ASSERT_TRUE(back.Get<Variant::Object>());
    // A count of 1 shows that the entry added to the inner object is still there; a newly made
    // dictionary would answer 0.
    EXPECT_TRUE(back.Get<Variant::Object>()->Call(L"Count", {}).value() == Variant(std::int32_t{1}).value());
}

TEST_F(AutomationDictionary, FailuresCarryTheirNumbers) {
    dictionary_->Call(L"Add", {Variant(L"a"), Variant(std::int32_t{1})});
    EXPECT_EQ(ErrorNumberOf([&] { dictionary_->Call(L"Add", {Variant(L"a"), Variant(std::int32_t{2})}); }),
              kKeyExists);
    // This number belongs to the lookup of a name, so it shows that an unknown member is refused
    // before anything is invoked.
    EXPECT_EQ(ErrorNumberOf([&] { dictionary_->Call(L"NoSuchMember", {}); }), kUnknownName);
    // An array has no form in the program's values.
    EXPECT_EQ(ErrorNumberOf([&] { dictionary_->Call(L"Keys", {}); }), rd::kTypeMismatch);
}

// With a time limit the object lives on a thread of its own; what a caller sees is the same,
// but objects do not cross between the threads, and the caller's queue is serviced meanwhile.
class AutomationWithTimeLimit : public testing::Test {
protected:
    // Twenty seconds is far more than these calls need, so the tests see how a limited call
    // behaves and not how it runs out of time.
    static constexpr std::uint32_t kLimitMs = 20000;
    Win32Platform platform_;
    std::unique_ptr<rd::AutomationObject> dictionary_ = platform_.CreateObject(L"Scripting.Dictionary", kLimitMs);
};

TEST_F(AutomationWithTimeLimit, ValuesAndFailuresComeBackAsWithoutALimit) {
    dictionary_->Call(L"Add", {Variant(L"path"), Variant(L"C:\\Program Files\\Domivane")}, kLimitMs);
    EXPECT_TRUE(dictionary_->Call(L"Item", {Variant(L"path")}, kLimitMs).value() ==
                Variant(L"C:\\Program Files\\Domivane").value());
    // The dictionary raises this failure on its own thread, and it must reach the caller's thread
    // with the number unchanged.
    EXPECT_EQ(ErrorNumberOf([&] { dictionary_->Call(L"Add", {Variant(L"path"), Variant()}, kLimitMs); }),
              kKeyExists);
    EXPECT_EQ(ErrorNumberOf([&] { dictionary_->Call(L"NoSuchMember", {}, kLimitMs); }), kUnknownName);
}

TEST_F(AutomationWithTimeLimit, ObjectsDoNotCrossToItsThread) {
    std::shared_ptr<rd::AutomationObject> inner = platform_.CreateObject(L"Scripting.Dictionary", rd::kInfinite);
    // The same kind of Add succeeds on a dictionary made without a limit, so the refusal comes
    // from the limit and not from the value.
    EXPECT_EQ(ErrorNumberOf([&] { dictionary_->Call(L"Add", {Variant(L"inner"), Variant(inner)}, kLimitMs); }),
              rd::kTypeMismatch);
}

TEST_F(AutomationWithTimeLimit, TheCallersQueueIsServicedWhileItWaits) {
    int seen = 0;
    // The window belongs to the thread that creates it, so messages posted to it wait in the queue
    // of the thread that makes the call below.
    TestWindow window(L"RdTestLimitedCall", L"limited call", [&](UINT message, WPARAM, LPARAM) {
        // Only WM_APP is counted, since a window also receives messages of the system's own.
        if (message == WM_APP) ++seen;
    });
    ::PostMessageW(window.hwnd(), WM_APP, 0, 0);
    ::PostMessageW(window.hwnd(), WM_APP, 0, 0);
    // Only the wait for the call dispatches anything here.
    const Variant count = dictionary_->Call(L"Count", {}, kLimitMs);
    // Handling messages during the wait must not disturb the result of the call.
    EXPECT_TRUE(count.value() == Variant(std::int32_t{0}).value());
    EXPECT_EQ(seen, 2);
}

TEST_F(AutomationWithTimeLimit, ReleasedObjectTakesNoMoreCalls) {
    dictionary_->Release(kLimitMs);
    // After the release a call fails at once with a number of its own; it neither waits for the
    // limit nor reaches the old object.
    EXPECT_EQ(ErrorNumberOf([&] { dictionary_->Call(L"Count", {}, kLimitMs); }), rd::kObjectRequired);
    dictionary_->Release(kLimitMs);  // a second release has nothing left to do
}

TEST(Automation, CreatingAnUnregisteredClassWithATimeLimitRaisesItsFailureNumber) {
    Win32Platform platform;
    // The creation fails away from the caller's thread, yet the number is the same as without a
    // limit.
    EXPECT_EQ(ErrorNumberOf([&] { platform.CreateObject(L"RdTest.NoSuchClass", 20000); }), kClassString);
}

}  // namespace
