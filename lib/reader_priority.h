// The reader thread's place among the system's threads: its name, and real-time scheduling
// where the system lets the process have it.
#pragma once

namespace orvex {

// The name the reader thread carries (top -H, ps -L and /proc/<pid>/task/<tid>/comm show it).
inline constexpr char kReaderThreadName[] = "orvex-reader";

// The SCHED_FIFO priority a reader asks for: above every normal thread, well below what audio
// servers and the kernel's own real-time threads take.
inline constexpr int kReaderRealTimePriority = 10;

// False when the environment says ORVEX_REALTIME=0: readers then keep normal priority. Read on
// the caller's thread at StartRead.
bool RealTimeWanted();

// Names the calling thread.
void NameThisThread(const char* name);

// Puts the calling thread under SCHED_FIFO at kReaderRealTimePriority, or at the highest priority
// RLIMIT_RTPRIO allows when that is lower. Where the process may not (RLIMIT_RTPRIO 0 and no
// CAP_SYS_NICE) the thread keeps its normal priority and nothing is said. Children forked from
// the thread start at normal priority. True when the thread now runs real-time.
bool AskForRealTime();

}  // namespace orvex
