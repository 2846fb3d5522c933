#pragma once
// Every call into a shared library bound when the process starts, not on the call's first use.
//
// The dynamic linker's resolver, entered on a lazily bound call's first use, saves all of the calling
// thread's vector registers on its stack and leaves them there. Those registers can still hold a key or
// a password the thread just copied (the C library's memcpy carries up to 512 bytes through them, in
// registers compiled code never touches again), so the resolver writes a copy of the secret where no
// wipe reaches, kept after the thread ends. Linking with -z now binds only the executable's own calls;
// the libraries' calls into each other (libstdc++'s into the C library, ...) are bound at load only in
// a process that starts with LD_BIND_NOW set, which costs the start little.

namespace velorn::platform {

// Starts this executable again with LD_BIND_NOW set when the process did not start with it, the same
// arguments, environment and open files otherwise; the new start takes it out of its environment
// again, so that the programs it starts start as they would have. Returns once the process is bound
// at load, or when it could not be started again (it goes on as it was). Call first thing in main,
// before any other thread runs.
void start_bound_at_load(char** argv);

}  // namespace velorn::platform
