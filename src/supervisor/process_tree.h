// Starting a collector child and ending everything it started. Killing the child's process
// group reaches what it starts in the ordinary way; these reach what left the group as well,
// so that a stopped run leaves no process behind and a helper holding the child's pipes
// cannot keep the supervisor waiting for their end.
#pragma once

#include <sys/types.h>

#include <initializer_list>

namespace dovrel::supervisor {

struct SpawnOptions {
  // The child's environment; none given, it inherits ours.
  char* const* envp = nullptr;
  // A network namespace of its own without any interface up, so it reaches nothing; where
  // the system allows neither kind of namespace it runs without one.
  bool noNetwork = false;
  // Nothing the program starts outlives it, whatever group or session it moves to: the pid
  // returned stands for the program (its exit status or signal is the program's), and by the
  // time it is reaped everything the program left running has been killed. The program runs
  // in a process namespace of its own where the system allows one (as root, or inside a user
  // namespace of its own), which the kernel ends with it; elsewhere the process standing for
  // it is the subreaper of the program's tree and kills whatever is left.
  bool leaveNothing = false;
};

// Why a child could not be started: the errno, and the step that failed: "pipe" or "fork"
// when no child was made, "exec" when the child could not set itself up or run the program.
struct SpawnFailure {
  int error = 0;
  const char* step = "";
};

// Starts path with argv in a process group of its own, with /dev/null as standard input, out
// and err as standard output and error, and the signals the app blocks, ignores or handles
// back at their defaults. The child is tied to the calling thread: it is killed when that
// thread ends, so it never outlives an app that was killed or crashed. Returns the pid, or -1
// with the failure in failed.
pid_t SpawnChild(const char* path, char* const argv[], int out, int err, SpawnFailure& failed,
                 const SpawnOptions& options = {});

// Kills root (a child of ours, not yet reaped), its process group and every process below
// it, found by parent links whatever group or session it moved to. The tree is stopped
// before it is killed, so nothing in it can start more or be orphaned out of sight meanwhile.
void KillTree(pid_t root);

// True when nothing holds the write end of any of these pipes (given by their read ends).
bool PipesClosed(std::initializer_list<int> readEnds);

// Kills every other process that still holds the write end of one of these pipes. The
// pipes were made for one child alone, so once it is gone whatever holds them is something
// it started.
void KillPipeHolders(std::initializer_list<int> readEnds);

}  // namespace dovrel::supervisor
