#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

namespace platform {
namespace {

using Transform = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                                DWORD, DATA_BLOB*);

std::optional<std::vector<std::byte>> Blob(std::span<const std::byte> in, bool protect) {
    DATA_BLOB input{static_cast<DWORD>(in.size()),
                    reinterpret_cast<BYTE*>(const_cast<std::byte*>(in.data()))};
    DATA_BLOB output{};
    const BOOL ok = protect ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &output)
                            : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok) {
        return std::nullopt;
    }
    const auto* first = reinterpret_cast<const std::byte*>(output.pbData);
    std::vector<std::byte> result(first, first + output.cbData);
    SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    return result;
}

}  // namespace

std::optional<std::vector<std::byte>> ProtectData(std::span<const std::byte> plain) {
    return Blob(plain, true);
}

std::optional<std::vector<std::byte>> UnprotectData(std::span<const std::byte> protectedBytes) {
    return Blob(protectedBytes, false);
}

}  // namespace platform
