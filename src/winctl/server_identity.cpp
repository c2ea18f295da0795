#include "winctl/server_identity.h"

#include "processes/process_list.h"

namespace rd::winctl {

ServerIdentity::ServerIdentity(Platform& platform, const std::wstring& folder, std::wstring fileName)
    : platform_(platform), fileName_(std::move(fileName)) {
    const std::wstring serverFile = folder + L"\\" + fileName_;
    platform_.CharLowerBuffW(fileName_);
    if (folder.empty()) return;
    serverPath_ = Normalized(folder + L"\\" + fileName_);
    serverFile_ = FileOf(serverFile);
}

std::optional<FileIdentity> ServerIdentity::FileOf(const std::wstring& path) const {
    return processes::ReadFileIdentity(platform_, path);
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
    if (pid == 0) return false;
    const std::optional<std::wstring> image = processes::ReadImage(platform_, pid);
    return image && IsServerImage(*image);
}

bool ServerIdentity::IsServerImage(const std::wstring& image) const {
    if (!FolderKnown()) return HasServerFileName(processes::FileNameOf(image));
    if (serverFile_)
        if (const std::optional<FileIdentity> file = FileOf(image))
            // Identities of two different reads say nothing of each other.
            if (file->source == serverFile_->source) return *file == *serverFile_;
    return Normalized(image) == serverPath_;
}

}  // namespace rd::winctl
