#pragma once
// Process-wide console output. Every line that reaches standard output or
// standard error goes through here: one lock for the whole process and one
// write(2) per line, so JSON records and log lines never split or interleave.
#include <mutex>
#include <string_view>

namespace Support::Console {

// The lock that serialises every console line (the logger also holds it
// while it appends to its file, so the file order is the console order).
std::mutex& Lock();

// Writes text + "\n" to the descriptor with one write; the caller holds Lock().
void WriteLineLocked(int fd, std::string_view text);

// Ends standard output for every thread but the calling one: from here on
// only its lines reach standard output (a run's outcome and what the thread
// that gave it writes after it); the lines of every other thread are
// dropped, whatever they write with. False, and nothing changed, when
// standard output was ended already. The caller holds Lock(), so that no
// line of another thread can come between this and what the caller writes
// next.
bool EndStandardOutputLocked();
// Whether standard output was ended.
bool StandardOutputEnded();

// Takes the lock and writes one line.
void WriteLine(int fd, std::string_view text);
inline void Out(std::string_view text) { WriteLine(1, text); }
inline void Err(std::string_view text) { WriteLine(2, text); }

// Writes a block of text (already ending in line feeds) under the lock.
void WriteRaw(int fd, std::string_view text);

}  // namespace Support::Console
