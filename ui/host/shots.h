// Writes every utility window as a PNG, for people to look at and for the tests.
#pragma once

#include <functional>
#include <string>

namespace qul::shots {

// Starts a search in the open adapter page, waits (bounded) until `searching`
// says it is over, then captures the page, its two editors, the status box,
// the job status options, the version dialog and the ink tank displays into
// `dir`, with a line per picture in dir/shots.txt. 0 when all were written.
int captureAll(const std::string& dir, const std::function<bool()>& searching);

}  // namespace qul::shots
