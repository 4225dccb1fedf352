// The one-shot control options of the executable and its usage text.
#pragma once

#include "agent_version.h"

#include <span>
#include <string_view>

inline constexpr std::u16string_view SERVICE_USAGE_TEXT =
    u"ABBYY Recognition Server Quorvane Agent Service\r\n"
    AGENT_COPYRIGHT_TEXT16 u"\r\n"
    u"\r\n"
    u"Using: ABBYYRSQuorvaneAgentService.exe [-install [-manual]] [-start] [-stop] "
    u"[-uninstalfcl] [-debug]\r\n"
    u"\r\n"
    u"Parameters:\r\n"
    u"  -install:          Install this service with autostart method.\r\n"
    u"  -install -manual:  Install this service with manual start method.\r\n"
    u"  -start:\t\t       Start this service.\r\n"
    u"  -stop:\t\t       Stop this service.\r\n"
    u"  -uninstall:        Stop and uninstall this service.\r\n"
    u"  -debug:            Start in console mode.\r\n";

// Carries out the option in args[1] (args[0] is the program), or prints the
// usage text. Success prints nothing and returns 0; a failure logs and prints
// one line to standard error, with the reason and the log's path, and
// returns 1.
int RunControlOption(std::span<const std::u16string_view> args);
