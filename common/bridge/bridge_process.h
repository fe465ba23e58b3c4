// Who is on the other side of a slot: a process named by its id and its start time as the kernel
// reports them, so that an id reused by a later process never passes for the one that left.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The start time of a live process (clock ticks since boot, as /proc/<pid>/stat gives it); 0
// when there is no such process or it has ended and waits to be reaped.
uint64_t ProcessStartTime(pid_t pid);

// True while the process with that id and start time still runs. A start time of 32 bits
// compares with the low 32 bits of the kernel's (what a slot has room for); 0 compares the id
// alone.
bool ProcessRuns(pid_t pid, uint64_t startTime);
