// Exceptions and the non-maskable interrupt. The program runs with
// interrupts off; what still arrives is the NMI that ends a halting barrier
// wait, the #GP of a RDMSR the processor lacks, and real faults, which end
// in a register report and a reboot after a key.
#include "startup/cpu_number.h"
#include "startup/lock.h"
#include "platform/platform.h"
#include "startup/machine.h"
#include "text/screen.h"
#include "text/status_layout.h"
#include "text/message.h"

const char* const exception_names[exception_vectors] = {
    "Divide by 0", "Debug",       "NMI",         "Breakpoint",   "Overflow",
    "Bounds",      "Invalid Op",  "No FPU",      "Double fault", "Seg overrun",
    "Invalid TSS", "Seg fault",   "Stack fault", "Gen prot.",    "Page fault",
    "Reserved",    "FPU error",   "Alignment",   "Machine chk",  "SIMD FPE"};

uint32_t msr_fault_count = 0;

namespace {
constexpr uint8_t op_hlt = 0xF4;
constexpr uint8_t op_jz_short = 0x74;
constexpr uint32_t vector_nmi = 2;
constexpr uint32_t vector_gp = 13;
constexpr uint32_t vector_pf = 14;

uint8_t code_byte(uint32_t address) { return *reinterpret_cast<const volatile uint8_t*>(uintptr_t(address)); }

// The 8042 keyboard controller, read directly before input is set up.
constexpr uint16_t kbc_data_port = 0x60;
constexpr uint16_t kbc_status_port = 0x64;
constexpr uint8_t kbc_status_output_full = 0x01;
constexpr uint8_t kbc_status_aux_data = 0x20;

// VGA text memory lies in the first megabyte, which is always mapped.
constexpr uintptr_t vga_text_physical = 0xB8000;

// One look at the 8042 and the serial console's receiver, without the key
// tables: any key pressed (a make code) or any byte received counts.
bool raw_key_seen() {
    uint8_t status = platform::inb(kbc_status_port);
    if (status & kbc_status_output_full) {
        uint8_t code = platform::inb(kbc_data_port);
        if (!(status & kbc_status_aux_data) && code < 0x80) return true;
    }
    if (serial_console.enabled && (uart_read_reg(uart_reg::lsr) & uart_reg::lsr_data_ready)) {
        (void)uart_read_reg(uart_reg::data);
        return true;
    }
    return false;
}
}  // namespace

void prepare_exception_outputs() {
    if (!screen_set_up) {
        screen_backend = display_backend::vga_text;
        vga_text = reinterpret_cast<volatile uint16_t*>(vga_text_physical);
    }
    if (console_enabled && !serial_console.enabled) uart_init();
}

void mirror_exception_report() {
    if (console_enabled) serial_mirror_region(10, 0, 24, 79);
}

void wait_key_after_exception() {
    if (input_ready) {
        key_wait waiting;
        while (read_key() == 0) {
        }
        return;
    }
    for (uint32_t ms = 0; ms < exception_key_timeout_ms; ms++) {
        if (raw_key_seen()) return;
        udelay(1000);
    }
}

void draw_exception_report(const exception_context& ctx) {
    const interrupt_frame& f = *ctx.frame;
    clear_region(status_layout::lower_first_row, 0, status_layout::lower_last_row, 79);
    msg_row = status_layout::lower_first_row + 1;
    printf_at(10, 0, "Unexpected interrupt on CPU %i", int(ctx.cpu));
    if (f.vector < exception_vectors)
        printf_at(12, 0, "Type: %s", exception_names[f.vector]);
    else
        printf_at(12, 0, "Type: %i", int(f.vector));
    printf_at(13, 0, "  IP: %08x", f.eip);
    printf_at(14, 0, "  CS: %08x", f.cs);
    printf_at(15, 0, "Flag: %08x", f.eflags);
    printf_at(16, 0, "Code: %08x", f.error_code);
    printf_at(17, 0, "  DS: %08x", f.ds);
    printf_at(18, 0, "  ES: %08x", f.es);
    if (f.vector == vector_pf)
        printf_at(19, 0, " Addr: %08x", ctx.cr2);
    else
        printf_at(19, 0, "  SS: %08x", f.ss);
    const uint32_t regs[8] = {f.eax, f.ebx, f.ecx, f.edx, f.edi, f.esi, f.ebp, f.esp};
    static const char* const reg_formats[8] = {"eax: %08x", "ebx: %08x", "ecx: %08x", "edx: %08x",
                                               "edi: %08x", "esi: %08x", "ebp: %08x", "esp: %08x"};
    for (int i = 0; i < 8; ++i) printf_at(12 + i, 25, reg_formats[i], regs[i]);
    print_string(10, 50, "Stack:");
    for (int i = 0; i < 12; ++i) {
        const int word = 11 - i;   // highest address on row 11
        printf_at(11 + i, 50, "%08x %08x", f.esp + uint32_t(word) * 4, ctx.stack_words[word]);
    }
    print_string(21, 0, "CS:IP:");
    for (int i = 0; i < 12; ++i) printf_at(21, 7 + 3 * i, "%02x", ctx.code_bytes[i]);
    clear_region(24, 0, 24, 79);
    print_string(24, 0, "Press any key to reboot...");
}

uint8_t nmi_wait_armed[256];
uint32_t nmi_wakeups[256];
uint32_t nmi_owed[256];
uint32_t nmi_late_wakeups;

int64_t nmi_resume_at(uint32_t eip, bool armed, uint32_t wait_check, uint32_t wait_hlt,
                      const uint8_t code[4]) {
    if (armed) {
        if (wait_hlt != 0 && eip >= wait_check && eip <= wait_hlt) return int64_t(wait_hlt) + 1;
        return eip;
    }
    // Halted: carry on after the HLT. About to halt: step over the HLT, or
    // over the short jump and the HLT, so the wake-up is not lost.
    if (code[0] == op_hlt) return eip;
    if (code[1] == op_hlt) return int64_t(eip) + 1;
    if (code[1] == op_jz_short && code[3] == op_hlt) return int64_t(eip) + 3;
    // Anywhere else: a wake-up that came after its waiter stopped waiting
    // for it (an SMI or a descheduled virtual CPU delayed the sender). It
    // has nothing to wake; carry on where it landed.
    return eip;
}

extern "C" void interrupt_handler(interrupt_frame* frame) {
    interrupt_frame& f = *frame;
    if (f.vector == vector_nmi) {
        const int cpu = my_cpu_number();
        const bool armed = __atomic_load_n(&nmi_wait_armed[cpu], __ATOMIC_ACQUIRE) != 0;
        uintptr_t check = 0, hlt = 0;
        platform::halt_wait_code(&check, &hlt);
        const uint8_t code[4] = {code_byte(f.eip - 1), code_byte(f.eip), code_byte(f.eip + 1),
                                 code_byte(f.eip + 2)};
        const int64_t resume = nmi_resume_at(f.eip, armed, uint32_t(check), uint32_t(hlt), code);
        bool ours = armed;
        if (!armed) {
            // A late wake-up only where a wait gave one up.
            uint32_t owed = __atomic_load_n(&nmi_owed[cpu], __ATOMIC_ACQUIRE);
            while (owed != 0 && !__atomic_compare_exchange_n(&nmi_owed[cpu], &owed, owed - 1, false,
                                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            }
            ours = owed != 0;
        }
        if (resume >= 0 && ours) {
            if (armed) __atomic_add_fetch(&nmi_wakeups[cpu], 1, __ATOMIC_SEQ_CST);
            else __atomic_add_fetch(&nmi_late_wakeups, 1, __ATOMIC_SEQ_CST);
            f.eip = uint32_t(resume);
            return;
        }
    }
    if (f.vector == vector_gp && code_byte(f.eip) == 0x0F && code_byte(f.eip + 1) == 0x32) {
        // RDMSR of a register the processor lacks: the read yields 0.
        f.eip += 2;
        f.eax = 0;
        f.edx = 0;
        __atomic_fetch_add(&msr_fault_count, 1, __ATOMIC_SEQ_CST);
        put_char(0, 79, '*');
        return;
    }

    // Stop the others from writing (a lock already held is ignored: this
    // CPU may have faulted while holding it) and never give the locks back.
    lock_try_acquire(report_lock);
    lock_try_acquire(screen_lock);
    exception_context ctx{};
    ctx.frame = frame;
    ctx.cpu = uint32_t(my_cpu_number());
    ctx.cr2 = f.vector == vector_pf ? platform::read_cr2() : 0;
    for (int i = 0; i < 12; ++i)
        ctx.stack_words[i] = *reinterpret_cast<const volatile uint32_t*>(uintptr_t(f.esp + uint32_t(i) * 4));
    for (int i = 0; i < 12; ++i) ctx.code_bytes[i] = code_byte(f.eip + uint32_t(i));
    prepare_exception_outputs();
    draw_exception_report(ctx);
    mirror_exception_report();
    wait_key_after_exception();
    machine_restart();
    platform::reboot();
}
