// The resources of the built RestartDomivane.exe, read from the file as Windows reads them: the
// version resource against the project's version, and the embedded manifest, parsed as XML.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/win32/win32_platform.h"
#include "test_support.h"

#ifndef RD_PROJECT_VERSION
#error "RD_PROJECT_VERSION (major.minor.patch) must come from the build"
#endif

namespace {

using rd::Variant;
using rd::win32::Win32Platform;

std::wstring Widen(const char* ascii) { return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii)); }

const std::wstring kVersion = Widen(RD_PROJECT_VERSION);
const std::wstring kDescription = Widen(RD_PROJECT_DESCRIPTION);
const std::wstring kCopyright = Widen(RD_COPYRIGHT);

// The numbers of "major.minor.patch", with 0 for a missing one.
std::vector<unsigned> VersionNumbers(const std::wstring& text) {
    std::vector<unsigned> numbers;
    size_t pos = 0;
    while (numbers.size() < 3) {
        size_t used = 0;
        numbers.push_back(pos < text.size() ? static_cast<unsigned>(std::stoul(text.substr(pos), &used)) : 0u);
        pos += used + 1;
    }
    return numbers;
}

// Built next to this test program, by both generators.
std::wstring ProgramPath() {
    const std::wstring self = rdtest::SelfPath();
    return self.substr(0, self.find_last_of(L"\\/") + 1) + L"RestartDomivane.exe";
}

class VersionResource : public testing::Test {
protected:
    void SetUp() override {
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(ProgramPath().c_str(), &ignored);
        ASSERT_NE(size, 0u) << "no version resource in " << testing::PrintToString(ProgramPath()) << ", error "
                            << ::GetLastError();
        data_.resize(size);
        ASSERT_TRUE(::GetFileVersionInfoW(ProgramPath().c_str(), 0, size, data_.data()));
    }

    // The string value of the first translation the resource declares; empty when missing.
    std::wstring StringValue(const std::wstring& name) {
        struct Translation {
            WORD language;
            WORD codePage;
        };
        Translation* translations = nullptr;
        UINT length = 0;
        if (!::VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                              &length) ||
            length < sizeof(Translation))
            return {};
        wchar_t block[64];
        std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translations[0].language, translations[0].codePage);
        wchar_t* value = nullptr;
        if (!::VerQueryValueW(data_.data(), (block + name).c_str(), reinterpret_cast<void**>(&value), &length) ||
            value == nullptr)
            return {};
        return std::wstring(value, length > 0 ? length - 1 : 0);  // length counts the terminator
    }

    std::vector<unsigned char> data_;
};

TEST_F(VersionResource, FixedPartCarriesTheProjectVersionForFileAndProduct) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(data_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const std::vector<unsigned> v = VersionNumbers(kVersion);
    const DWORD high = MAKELONG(v[1], v[0]);
    const DWORD low = MAKELONG(0, v[2]);
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionResource, StringsNameTheProgramItsVersionAndDescription) {
    const struct {
        const wchar_t* name;
        std::wstring expected;
    } cases[] = {
        {L"FileVersion", kVersion},
        {L"ProductVersion", kVersion},
        {L"FileDescription", kDescription},
        {L"ProductName", L"RestartDomivane"},
        {L"OriginalFilename", L"RestartDomivane.exe"},
        {L"LegalCopyright", kCopyright},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringValue(c.name), c.expected) << testing::PrintToString(std::wstring(c.name));
}

// The manifest as the loader finds it: resource type RT_MANIFEST, ID 1, in UTF-8.
std::wstring EmbeddedManifest() {
    struct ModuleOwner {
        HMODULE module;
        ~ModuleOwner() {
            if (module != nullptr) ::FreeLibrary(module);
        }
    } image{
        ::LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)};
    if (image.module == nullptr) return {};
    // RT_MANIFEST by its number: the macro's type follows UNICODE.
    HRSRC resource = ::FindResourceW(image.module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (resource == nullptr) return {};
    HGLOBAL loaded = ::LoadResource(image.module, resource);
    const DWORD size = ::SizeofResource(image.module, resource);
    const char* bytes = loaded == nullptr ? nullptr : static_cast<const char*>(::LockResource(loaded));
    if (bytes == nullptr || size == 0) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(size), nullptr, 0);
    std::wstring text(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(size), text.data(), n);
    return text;
}

// The manifest loaded into the system's XML parser, with prefixes for its three namespaces.
class Manifest : public testing::Test {
protected:
    void SetUp() override {
        const std::wstring text = EmbeddedManifest();
        ASSERT_FALSE(text.empty()) << "no manifest resource (type 24, ID 1) in the executable";
        document_ = platform_.CreateObject(L"Msxml2.DOMDocument.6.0", rd::kInfinite);
        ASSERT_TRUE(document_) << "no XML parser";
        document_->Call(L"setProperty", {Variant(L"SelectionLanguage"), Variant(L"XPath")});
        document_->Call(
            L"setProperty",
            {Variant(L"SelectionNamespaces"),
             Variant(L"xmlns:a='urn:schemas-microsoft-com:asm.v1' xmlns:s='urn:schemas-microsoft-com:asm.v3' "
                     L"xmlns:c='urn:schemas-microsoft-com:compatibility.v1'")});
        // A manifest that is not well-formed XML keeps the program from starting at all.
        const Variant loaded = document_->Call(L"loadXML", {Variant(text)});
        ASSERT_TRUE(loaded.Holds<rd::VariantBool>() && loaded.Get<rd::VariantBool>().value == rd::kTrue)
            << "the manifest is not well-formed XML";
    }

    // The attribute of every node the path selects, in document order.
    std::vector<std::wstring> Attributes(const wchar_t* path, const wchar_t* attribute) {
        std::vector<std::wstring> values;
        const Variant nodes = document_->Call(L"selectNodes", {Variant(path)});
        if (!nodes.Holds<Variant::Object>()) return values;
        const std::int32_t count = rd::ToInt32(nodes.Get<Variant::Object>()->Call(L"length", {}));
        for (std::int32_t i = 0; i < count; ++i) {
            const Variant node = nodes.Get<Variant::Object>()->Call(L"item", {Variant(i)});
            const Variant value = node.Get<Variant::Object>()->Call(L"getAttribute", {Variant(attribute)});
            values.push_back(value.Holds<std::wstring>() ? value.Get<std::wstring>() : L"<missing>");
        }
        return values;
    }

    Win32Platform platform_;
    std::unique_ptr<rd::AutomationObject> document_;
};

TEST_F(Manifest, RunsAsInvokerWithoutUiAccess) {
    const wchar_t* level = L"/a:assembly/s:trustInfo/s:security/s:requestedPrivileges/s:requestedExecutionLevel";
    EXPECT_EQ(Attributes(level, L"level"), std::vector<std::wstring>{L"asInvoker"});
    EXPECT_EQ(Attributes(level, L"uiAccess"), std::vector<std::wstring>{L"false"});
}

TEST_F(Manifest, DeclaresEveryWindowsFromSevenOn) {
    std::vector<std::wstring> ids = Attributes(L"/a:assembly/c:compatibility/c:application/c:supportedOS", L"Id");
    for (std::wstring& id : ids)
        std::transform(id.begin(), id.end(), id.begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    std::sort(ids.begin(), ids.end());
    const std::vector<std::wstring> expected = {
        L"{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
        L"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
        L"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
        L"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
    };
    EXPECT_EQ(ids, expected);
}

TEST_F(Manifest, IdentifiesThe32BitProgramWithTheProjectVersion) {
    const wchar_t* identity = L"/a:assembly/a:assemblyIdentity";
    EXPECT_EQ(Attributes(identity, L"name"), std::vector<std::wstring>{L"RestartDomivane"});
    EXPECT_EQ(Attributes(identity, L"version"), std::vector<std::wstring>{kVersion + L".0"});
    EXPECT_EQ(Attributes(identity, L"processorArchitecture"), std::vector<std::wstring>{L"x86"});
    EXPECT_EQ(Attributes(identity, L"type"), std::vector<std::wstring>{L"win32"});
}

}  // namespace
