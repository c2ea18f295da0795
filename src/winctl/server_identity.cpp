#include "winctl/server_identity.h"

#include "processes/process_list.h"

namespace rd::winctl {

ServerIdentity::ServerIdentity(Platform& platform, const std::wstring& folder, std::wstring fileName)
    : platform_(platform), fileName_(std::move(fileName)) {
    platform_.CharLowerBuffW(fileName_);
    if (!folder.empty()) serverPath_ = Normalized(folder + L"\\" + fileName_);
}

std::wstring ServerIdentity::Normalized(const std::wstring& path) const {
    // The server may name its folder in the short 8.3 form; the system names images in the long one.
    std::wstring text = platform_.GetLongPathNameW(path);
    if (text.empty()) text = path;
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i] == L'/' ? L'\\' : text[i];
        // A folder given with a trailing separator doubles it; a leading pair names a share.
        if (c == L'\\' && i > 1 && !out.empty() && out.back() == L'\\') continue;
        out += c;
    }
    platform_.CharLowerBuffW(out);
    return out;
}

bool ServerIdentity::HasServerFileName(std::wstring exeFile) const {
    return processes::SameFileName(platform_, std::move(exeFile), fileName_);
}

bool ServerIdentity::IsServerProcess(ProcessId pid) const {
    std::wstring image;
    return pid != 0 && platform_.QueryFullProcessImageName(pid, &image) && IsServerImage(image);
}

bool ServerIdentity::IsServerImage(const std::wstring& image) const {
    if (FolderKnown()) return Normalized(image) == serverPath_;
    return HasServerFileName(processes::FileNameOf(image));
}

}  // namespace rd::winctl
