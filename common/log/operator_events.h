// The events an operator is told about, beside the log: a small fixed set,
// each with its id in the executable's message table and its severity. They
// go to the system's event record (the Windows Event Log; standard error on
// Linux) under the product's event source. Whoever reports an event also
// logs its own line: the event says that something needs a person, the log
// says the details.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/event_log.h"

// Ids are those of the message table (service/operator_events.mc); an id is
// never reused for another meaning.
enum class OperatorEvent : std::uint32_t {
    Started = 1,                  // the server, the port, the number of workflows
    Stopped = 2,                  //
    StartFailed = 3,              // the reason
    SessionLost = 4,              // the recognition server's error
    WriterFailing = 5,            // since when, and the error
    CheckRemovedResults = 6,      // how many
    AllowedClientsMalformed = 7,  // the value's problem
    RegisterReplaced = 8,         // the register path no longer holds the writer's file
    ProtectionKeyMissing = 9,     // protected passwords in the register, no key
    RecordsKept = 10,             // records that could not be written, kept for the next start
    CaptureGap = 11,              // start, end and length of a time nothing was captured
    RemovalWithheld = 12,         // the check found too many missing files and removed none
    ProtectionKeyMade = 13,       // a new protection key, made because there was none
    RecordsLost = 14,             // records neither written nor kept at a stop, with their paths
    KeptRecordsSetAside = 15,     // a file of kept records that cannot be read, moved aside
    LogUnavailable = 16,          // the log file cannot be opened, its folder not made: why
    ConfigurationProblems = 17,   // how many problems the start found in the configuration
};

struct OperatorEventRecord {
    OperatorEvent event;
    platform::EventSeverity severity;
    std::string_view text;  // UTF-8, valid for the call only
};
using OperatorEventObserver = std::function<void(const OperatorEventRecord& record)>;

platform::EventSeverity SeverityOf(OperatorEvent event);

// Reports the event with its UTF-8 text, from any thread. A refusal by the
// system is logged; the caller goes on either way.
void ReportOperatorEvent(OperatorEvent event, std::string_view text);

// Reports the event and, unless the system's events already go there,
// writes its text on standard error too: for what a person running the
// executable from a console must see at once.
void ReportOperatorEventAndSay(OperatorEvent event, std::string_view text);

// Lets a test see every event as it is reported (called under a lock).
void SetOperatorEventObserver(OperatorEventObserver observer);
