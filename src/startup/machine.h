// Exceptions, delays and machine control.
#pragma once
#include <cstdint>

#include "platform/platform.h"   // udelay, sdelay

// The registers as the common interrupt entry saves them, in this order.
struct __attribute__((packed)) interrupt_frame {
    uint32_t ds, es, ss;
    uint32_t eax, ebx, ecx, edx, edi, esi;
    uint32_t call_eip, call_cs;   // the entry's own far call
    uint32_t esp;                 // the interrupted ESP
    uint32_t ebp;
    uint32_t vector;
    uint32_t error_code;          // 0 when the processor pushes none
    uint32_t eip, cs, eflags;
};
static_assert(sizeof(interrupt_frame) == 18 * 4);

constexpr uint32_t exception_vectors = 20;
extern const char* const exception_names[exception_vectors];

// Called by the common entry for vectors 0..19 on any CPU. Returns to the
// interrupted code (an NMI that ends a halting wait, a faulting RDMSR) or
// shows the register report and reboots after a key.
extern "C" void interrupt_handler(interrupt_frame* frame);

// Count of RDMSR faults the handler has stepped over (rdmsr_safe compares).
extern uint32_t msr_fault_count;

// The wake-up NMI of a halting barrier wait. A CPU marks itself (armed)
// before it announces its arrival, since from then on the last arriver may
// send the NMI, and it leaves the wait only once the NMI was taken (the
// handler counts it), so a wake-up never lands outside the wait.
extern uint8_t nmi_wait_armed[256];
extern uint32_t nmi_wakeups[256];
// A halting wait that stopped waiting for its wake-up owes its CPU one NMI
// (counted per CPU by the wait); an NMI that finds no waiter armed on a CPU
// owed one is that late wake-up, counted and ignored. Any other NMI is not
// ours (a parity or watchdog NMI, or one sent by hand) and is reported.
extern uint32_t nmi_owed[256];
extern uint32_t nmi_late_wakeups;
// Where to resume after an NMI at `eip`. An armed CPU always resumes:
// inside the flag test up to the HLT of the wait ([wait_check, wait_hlt])
// just after the HLT, so the flag is tested again instead of halting for
// good; anywhere else where it was. Unarmed (a late wake-up), the HLT rules
// hold: halted (HLT before EIP), or about to halt (HLT at EIP, or a short JE
// at EIP with HLT two bytes on) goes on past the HLT; anywhere else it goes
// on where it was.
int64_t nmi_resume_at(uint32_t eip, bool armed, uint32_t wait_check, uint32_t wait_hlt,
                      const uint8_t code[4]);   // bytes at eip - 1 .. eip + 2

// Draws the register report of an unexpected exception on the screen.
// `memory_reader` reads a 32-bit word / byte of the interrupted context
// (the handler passes a direct read; host tests pass a fixture).
struct exception_context {
    const interrupt_frame* frame;
    uint32_t cpu;
    uint32_t cr2;                   // faulting address, used for vector 14
    uint32_t stack_words[12];       // words at ESP + 0 .. ESP + 44
    uint8_t code_bytes[12];         // bytes at EIP
};
void draw_exception_report(const exception_context& ctx);

// Makes sure the report can be seen however early the fault came: before
// the screen is set up it goes to VGA text memory directly; when a serial
// console was asked for and its UART is not set up yet, it is set up now.
void prepare_exception_outputs();
// Sends the report area to the serial console, when there is one.
void mirror_exception_report();
// Before console input is set up no key can be read the usual way: the PS/2
// controller and the serial console are polled directly, and after
// exception_key_timeout_ms without a key the wait ends anyway, so a machine
// without working input still reboots. Once input is set up, waits for a
// key from any source for as long as it takes.
constexpr uint32_t exception_key_timeout_ms = 30000;
void wait_key_after_exception();

// Provided by console input (ui/input.cpp), for the wait above.
// input_ready: input_setup has run, so read_key sees every source.
extern bool input_ready;
// The next key code or 0. Never blocks for more than a few character times
// of the serial line, except after an ESC byte: the rest of an escape
// sequence is waited for at least 20 ms, so a sequence split in transit is
// not taken for the Escape key.
uint8_t read_key();
// A key wait that holds every processor for a person (the menu, the
// single-step wait, the exception's key wait): while one lasts, read_key
// also looks at the USB ports' changes (at most every 200 ms), so that a
// keyboard unplugged and plugged back there works again. Nests.
extern int key_waits;   // key waits going on
struct key_wait {
    key_wait() { __atomic_add_fetch(&key_waits, 1, __ATOMIC_RELAXED); }
    ~key_wait() { __atomic_sub_fetch(&key_waits, 1, __ATOMIC_RELAXED); }
    key_wait(const key_wait&) = delete;
    key_wait& operator=(const key_wait&) = delete;
};

// udelay and sdelay (at least that long; they tolerate an unmeasured clock)
// are declared with the platform seam (platform/platform.h), which uses them.

// Resets the machine; returns only if every method failed.
void machine_restart();

// EFI runtime-services table (0 when none), found by find_efi_runtime.
extern uintptr_t efi_runtime;
void find_efi_runtime();

void floppy_motor_off();
void hide_text_cursor();
