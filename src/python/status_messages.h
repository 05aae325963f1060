#pragma once
#include <string>

#include "time/status.h"

namespace velmor {

// Fixed English message of a status; "unknown Velmor status" for any code outside the table. Never fails.
const char* status_message(StatusCode status);

// Throws std::runtime_error "<context>: <message>" (RuntimeError in Python) for a failing status.
[[noreturn]] void raise_status(const char* context, StatusCode status);
// Returns for status 0; otherwise raise_status.
void throw_on_status(StatusCode status, const char* context);

// "<context>: <message>", the text of every status error raised by the module.
std::string status_error_text(const char* context, StatusCode status);

}  // namespace velmor
