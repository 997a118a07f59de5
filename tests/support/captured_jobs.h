// Reading the jobs that the private scheduler's capture backend wrote: for
// job N of queue Q, Q-N.data (the bytes after the filters) and then Q-N.args
// (lines "name=value": job, user, title, copies, options, printer).
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace zorp::test {

// How often what occurs in text (a box in a program's output, a page in a
// captured job).
size_t Occurrences(const std::string& text, const std::string& what);

// The lines of an .args file as a map.
std::map<std::string, std::string> ReadArgs(const std::string& argsPath);

// The captured jobs whose title holds marker: title -> path without the
// extension.
std::map<std::string, std::string> CapturedTitles(const std::string& jobsDir, const std::string& marker);

// The captured jobs whose title holds marker once at least count of them
// came (within the limit) and a second more passed, so that a job that
// should not print has had its time to show.
std::map<std::string, std::string> SettledCaptures(const std::string& jobsDir, const std::string& marker, size_t count,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits for the job titled exactly title; returns its path without the
// extension, or "" when none came within the limit.
std::string WaitForJob(const std::string& jobsDir, const std::string& title,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace zorp::test
