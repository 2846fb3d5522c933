#pragma once
// Fatal faults of the process (memory faults, illegal instructions, arithmetic traps, aborts) handed to
// one handler before the process ends, and the few facts a crash record needs about the system.
//
// Exception codes: a fault is described with the 32-bit codes crash records use on every platform:
//   SIGSEGV            0xc0000005  access violation (2 parameters when the kernel raised it)
//   SIGBUS             0xc0000006  in-page error (2 parameters when the kernel raised it)
//   SIGILL             0xc000001d  illegal instruction
//   SIGFPE FPE_INTDIV  0xc0000094  integer division by zero
//   SIGFPE FPE_INTOVF  0xc0000095  integer overflow
//   SIGFPE, other      0xc0000090  floating-point fault
//   SIGABRT            0x40000015  the program aborted itself
// Parameters of a memory fault: [0] the access kind (0 read, 1 write, 8 execute, from the x86-64 page
// fault error code; 0 on other processors), [1] the faulting data address.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velorn::platform {

struct FaultRecord {
    int signo = 0;
    std::uint32_t code = 0;
    std::uintptr_t address = 0;  // the instruction that faulted
    std::uint32_t parameter_count = 0;
    std::uintptr_t parameters[2] = {0, 0};
    std::uintptr_t stack_pointer = 0;  // of the faulting thread at the fault (0 where not known)
    std::uintptr_t frame_pointer = 0;
};

// Called on the faulting thread, on an alternate stack where one was prepared. Only signal-safe work:
// no allocation, no lock it could wait on, no logging.
using FaultHandler = void (*)(const FaultRecord& record);

// Installs `handler` for the five signals, keeping the actions in force before. After the handler the
// previous action is called (when it was a function) and the default action is raised, so the process
// still ends by its signal. A watchdog thread ends the process with SIGKILL when a handler runs longer
// than `write_limit_ms`. Also prepares the calling thread's alternate stack. A second call only swaps
// the handler. A fault in a child forked from this process (before it runs another program) only
// takes the previous and the default action.
void install_fault_catcher(FaultHandler handler, unsigned write_limit_ms = 5000);
// Gives the calling thread an alternate signal stack (for faults that overflowed its own stack), kept
// for the life of the process. A NamedThread has one of its own while it runs.
void prepare_fault_stack();

// The file name (after the last '/') of the loaded module that holds `address`, written into `name` with
// at most `cap - 1` bytes and a final NUL, and its load address. False when no module holds it.
bool fault_module_of(std::uintptr_t address, char* name, std::size_t cap, std::uintptr_t& base);
// Return addresses of the faulting thread's stack, innermost first; called from the handler on that
// thread. Signal-safe once the catcher is installed, and never faults itself: the unwinder runs only
// when the faulting instruction lies in a loaded module (it reads the code at that address); otherwise
// the list is the faulting address, the return address the call left on the stack and the frame-pointer
// chain, every word read through a call that reports an unmapped address instead of faulting.
int fault_stack(const FaultRecord& record, std::uintptr_t* frames, int max);
// Return addresses of the calling thread's stack, innermost first (the unwinder).
int current_stack(std::uintptr_t* frames, int max);
// The calling thread's label: its name, "main" for the process's first thread, "?" for an unnamed one.
std::size_t fault_thread_label(char* out, std::size_t cap);

struct OsFacts {
    std::string platform;    // "linux"
    std::string os_version;  // PRETTY_NAME of /etc/os-release, else "linux"
    std::string arch;        // the machine of uname ("x86_64")
};
// Read once and kept.
const OsFacts& os_facts();

}  // namespace velorn::platform
