// The reason of a failed control step, as one line for a person: "what: the
// system's text (code)". Shared by the control routines of the Windows build.
#pragma once

#include "platform/com.h"
#include "platform/text.h"
#include "service/service_control.h"

#include <string>
#include <string_view>
#include <windows.h>

// codeText is how the code is shown: a system error in decimal, an HRESULT
// in hexadecimal.
inline ControlResult ControlFailure(std::string_view what, HRESULT hr, std::string_view codeText) {
    std::string text(what);
    text += ": ";
    if (const auto message = platform::ComSystemMessage(hr)) {
        std::string utf8 = platform::Utf16ToUtf8(*message);
        while (!utf8.empty() && (utf8.back() == '.' || utf8.back() == ' ')) {
            utf8.pop_back();
        }
        text += utf8;
    } else {
        text += "system error";
    }
    text += " (";
    text += codeText;
    text += ")";
    return ControlResult::Failure(std::move(text));
}
