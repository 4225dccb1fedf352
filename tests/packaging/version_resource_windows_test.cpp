// The version resources of the shipped binaries, read back through the
// version API the way Explorer's properties page and installers read them.
#include "agent_version.h"
#include "platform/folders.h"
#include "platform/windows_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <windows.h>

namespace {

using platform::AsU16;

// Holds the raw version-resource block; it is empty when the file has none or reading it failed,
// and Fixed and String then return nothing useful, so callers check it first.
struct VersionInfo {
    std::vector<BYTE> data;

    // The fixed part: binary version numbers and the file's type.
    const VS_FIXEDFILEINFO* Fixed() const {
        void* value = nullptr;
        UINT size = 0;
        // The root path "\\" names the fixed part; a result shorter than the structure counts as
        // absent, so no field is read past the returned block.
        if (!VerQueryValueW(data.data(), L"\\", &value, &size) || size < sizeof(VS_FIXEDFILEINFO)) {
            return nullptr;
        }
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }

    // A string of the first language and code page that the translation
    // table names, as readers look it up; empty when there is none.
    std::u16string String(const wchar_t* name) const {
        struct Translation {
            WORD language;
            WORD codePage;
        };
        void* value = nullptr;
        UINT size = 0;
        // The translation table is a run of language and code page word pairs; only the first pair
        // is used for every lookup.
        if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &size) ||
            size < sizeof(Translation)) {
            return {};
        }
        const auto* translation = static_cast<const Translation*>(value);
        wchar_t path[128];
        // Each word becomes four hex digits, so language 0x0409 with code page 0x04B0 gives the
        // block name "040904b0".
        swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                 translation->codePage, name);
        if (!VerQueryValueW(data.data(), path, &value, &size) || size == 0) {
            return {};
        }
        return AsU16(static_cast<const wchar_t*>(value));
    }
};

// The size call gives the buffer length the second call fills; `ignored` only receives a value the
// API requires.
VersionInfo ReadVersionInfo(const std::u16string& path) {
    VersionInfo info;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(platform::AsWide(path.c_str()), &ignored);
    if (size == 0) {
        return info;
    }
    info.data.resize(size);
    // A failed read clears the data, so the caller sees the same empty result as for a file
    // without a resource.
    if (!GetFileVersionInfoW(platform::AsWide(path.c_str()), 0, size, info.data.data())) {
        info.data.clear();
    }
    return info;
}

struct Binary {
    std::u16string fileName;
    DWORD fileType;
};

// Each shipped binary with the file type its fixed part must declare.
const Binary kBinaries[] = {
    {u"ABBYYRSQuorvaneAgentService.exe", VFT_APP},
    {u"RecognitionServerStandIn.dll", VFT_DLL},
};

TEST(VersionResource, EachBinaryCarriesTheBuildsVersionInNumbersAndText) {
    std::u16string productName;
    for (const auto& binary : kBinaries) {
        SCOPED_TRACE(platform::AsWide(binary.fileName.c_str()));
        const VersionInfo info = ReadVersionInfo(platform::ExecutableFolder() + binary.fileName);
        ASSERT_FALSE(info.data.empty()) << "no version resource";

        const VS_FIXEDFILEINFO* fixed = info.Fixed();
        ASSERT_NE(fixed, nullptr);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        // MAKELONG puts its second argument in the high word, so version 3.2.5 gives high
        // 0x00030002 and low 0x00050000.
        const DWORD high = MAKELONG(AGENT_VERSION_MINOR, AGENT_VERSION_MAJOR);
        const DWORD low = MAKELONG(0, AGENT_VERSION_PATCH);
        EXPECT_EQ(fixed->dwFileVersionMS, high);
        EXPECT_EQ(fixed->dwFileVersionLS, low);
        EXPECT_EQ(fixed->dwProductVersionMS, high);
        EXPECT_EQ(fixed->dwProductVersionLS, low);
        EXPECT_EQ(fixed->dwFileType, binary.fileType);
        // Only flags that the mask marks as valid are counted; any one of them set fails the
        // check.
        EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u)
            << "a debug or pre-release build";

        EXPECT_EQ(info.String(L"FileVersion"), AGENT_VERSION_TEXT16);
        EXPECT_EQ(info.String(L"ProductVersion"), AGENT_VERSION_TEXT16);
        EXPECT_EQ(info.String(L"LegalCopyright"), AGENT_COPYRIGHT_TEXT16);
        EXPECT_EQ(info.String(L"OriginalFilename"), binary.fileName);
        EXPECT_FALSE(info.String(L"FileDescription").empty());
        EXPECT_FALSE(info.String(L"CompanyName").empty());

        // One product: every binary names the same one.
        const std::u16string name = info.String(L"ProductName");
        EXPECT_FALSE(name.empty());
        // The first binary's product name becomes the reference that every later binary must
        // match.
        if (productName.empty()) {
            productName = name;
        }
        EXPECT_EQ(name, productName);
    }
}

}  // namespace
