// Counting events: each finished computation's event, normalised against the recording schema
// into one counter entry and added to the counts in memory; the counts in memory merged into the
// library's counter file at most every 30 seconds, by the worker and at exit; the session counted
// at exit. Nothing here reports an error or sends anything.
#pragma once

#include <chrono>

#include "telemetry/documents.hpp"
#include "telemetry/event.hpp"
#include "telemetry/state.hpp"

namespace kd::telemetry {

// Recording flushes at the first event this long or longer after the opening or the last flush.
inline constexpr std::chrono::seconds kFlushInterval{30};
// How long the session's end waits for the file lock while its holders change none of the
// telemetry's documents before it drops its counts: a cycle of another process holds the lock for a
// few file operations, each of which replaces a document, and a process stopped while it holds the
// lock must not freeze the exit of every other one.
inline constexpr std::chrono::seconds kFinishLockWait{5};
// The session's end waits no longer than this in all, however busy the holders keep the files.
inline constexpr std::chrono::seconds kFinishLockTotalWait{30};

// Counts the event while telemetry is on and the handle has a schema (else drops it). Returns
// whether a flush is due, leaving the flush to the caller, who may first let go of a lock of its
// own (the interpreter's) around the file work.
bool count_event(TelemetryState& state, const Event& event) noexcept;

// count_event, then the flush when one is due.
void record_counts(TelemetryState& state, const Event& event) noexcept;

// Every flush looks for an opt-out (opted_out) once it holds the file lock: when it finds one, it
// writes nothing, drops the counts in memory and turns counting off, so that counts made after a
// "no" of another process never reach the disk.

// Every write of the library's counter file goes through here (the flushes, and the worker's
// dropping of stale counts and its write after the service's answer), with the file lock held
// where it could be had. Writes nothing while an opt-out stands; once the file is in place, looks
// again and removes it when one stands by then. Either way an opt-out found turns counting off and
// drops the counts in memory. Returns whether the file was written and stands: false when it found
// one, or when the write failed.
bool write_counter_file_unless_opted_out(TelemetryState& state, const LibState& file) noexcept;

// The flush of a computing call: when something was counted and telemetry is on, merges the counts
// in memory into the counter file under the file lock. It never waits for the lock: while another
// holder has it, the counts stay in memory for the next flush.
void flush_counters(TelemetryState& state) noexcept;
// The worker's flush, with its hold on the handle's files: the hold is let go of while the file
// lock is waited for, and the counts are taken out of memory only once the lock is held; nothing is
// written when the session ended meanwhile (its own flush took the counts).
void flush_counters(TelemetryState& state, WorkerFiles::Hold& worker_files) noexcept;

// While telemetry is on, counts this session with its length (a process is one session, counted
// once it is written: however often this is called, the session is counted again only where an
// earlier call's flush dropped it; counts made after an earlier call are flushed by the next); then
// flushes in every case, giving up on the file lock (and dropping the counts) once its holders
// changed none of the telemetry's documents for kFinishLockWait, or after kFinishLockTotalWait, and
// ends the worker's work on files (waiting for a step of it in progress, never for a request or for
// another process's lock).
void finish_session(TelemetryState& state) noexcept;

}  // namespace kd::telemetry
