// A stand-in collector child for supervisor and app tests: a small shell script written
// into a temp folder, which ignores its arguments and does what the test's body says.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dovrel::testing {

// Writes a shell script running <body> in the script's own folder to path and makes it
// executable; returns path.
std::string WriteScript(const std::string& path, const std::string& body);

// Polls pred every few milliseconds until it holds or the time-out passes.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True while a process with this id exists and is not a zombie.
bool ProcessLives(int pid);

// The live processes (zombies aside) whose command line holds text.
std::vector<int> ProcessesNaming(const std::string& text);

}  // namespace dovrel::testing
