// What a process that forks needs of the library: state shared by the
// process's threads (locks, the clock service's threads, the table of live
// objects) is copied into a child that has only the forking thread, so each
// such part starts over empty there.
#pragma once

namespace ts188 {

// Has `reset` run in the child after every later fork() of the process.
// False when the system could not register it. Windows has no fork(): there
// nothing is registered and the answer is true.
bool ResetInChildAfterFork(void (*reset)());

}  // namespace ts188
