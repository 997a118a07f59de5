// The attribute line of "lpoptions -p QUEUE": the queue's attributes sorted
// by name (as CUPS keeps a destination's options, names compared without
// regard to case) and separated by single blanks, each printed as `name`
// (empty value), `name=value`, or `name='value'` when the value holds a
// blank or a tab. Nothing inside the quotes is escaped, so a description or
// location may itself hold "' " and text that looks like more attributes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorp {

// The attributes of the line as "name=value" texts (quotes dropped), in line
// order. Of the readings that keep the names in ascending order and quote
// only values with a blank or a tab, the one with the most attributes is
// taken: a quoted value never swallows what reads as attributes of their
// own. Text inside a value can then pose as attributes only with names that
// sort between its neighbours, so a queue's "device-uri" and "printer-state"
// always come from the tool; its "printer-is-shared" does too unless the
// description or location holds a quote (the line is ambiguous then). A
// line that reads no such way (or is longer than the tool ever prints) is
// split at its blanks, a quoted value running to the first "'" that a blank
// or the end follows. Never raises.
std::vector<std::string> SplitLpoptionsAttributes(std::string_view line);

}  // namespace zorp
