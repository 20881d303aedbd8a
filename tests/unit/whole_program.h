// The whole program on the simulated PC.
//
// run() forks a child that builds a simulated machine (RAM with holes, a
// firmware map, a command line, 1 to 8 CPU threads), enters main_loop on CPU 0
// and lets the program run until it reboots: the simulated reboot hands the
// child's findings to the parent through a pipe and ends the child. The
// parent gets what the serial line carried, the error statistics and a free
// text the test's own at_reboot callback composed in the child.
//
// Header-only so that every test_whole_*.cpp can include it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/execute.h"
#include "text/screen.h"
#include "control/main_loop.h"
#include "startup/smp.h"
#include "control/relocate.h"
#include "errors/errors.h"
#include "hw/cpu.h"
#include "platform/hosted/ps2.h"
#include "platform/hosted/sim.h"
#include "startup/boot_params.h"

#if __has_include("platform/hosted/cpus.h")
#include "platform/hosted/cpus.h"
#include "platform/hosted/local_apic_model.h"
#define WHOLE_PROGRAM_HAS_CPUS 1
#endif
#if __has_include("platform/hosted/physmem.h")
#include "platform/hosted/physmem.h"
#define WHOLE_PROGRAM_HAS_PHYSMEM 1
#endif
#if __has_include("platform/hosted/uart16550.h")
#include "platform/hosted/uart16550.h"
#define WHOLE_PROGRAM_HAS_UART 1
#endif

namespace whole_program {

struct ram_piece {
    uint64_t base;   // bytes, page-aligned
    uint64_t size;
};

// 636 KB of base memory, 1 MB to 191 MB, a hole, 256 MB to 384 MB.
inline std::vector<ram_piece> default_ram() {
    return {{0, 0x9F000}, {0x100000, 0xBF00000}, {0x10000000, 0x8000000}};
}

struct config {
    int cpus = 1;                      // 1 to 8 CPU threads
    std::vector<ram_piece> ram = default_ram();
    std::string command_line;
    // The start-up prompt waits seconds for a key; runs skip it unless asked.
    bool startup_prompt = false;
    uint32_t image_start = 0x100000;   // where the loader left the program
    uint32_t image_length = 0x40000;   // program start up to its stacks
    // In the child, after the machine is built and before main_loop.
    std::function<void()> before_start;
    // In the child, in the thread that reboots; its text comes back as report.
    std::function<std::string()> at_reboot;
    // Press Escape on the PS/2 keyboard once this many real passes are
    // complete (0: only the program itself ends the run). Needs the legacy
    // keyboard (the default on this machine).
    uint32_t stop_after_passes = 0;
    int timeout_ms = 120000;
    // A CPU that never comes up when started (-1: all do).
    int dead_cpu = -1;
};

struct result {
    bool rebooted = false;    // ended through the simulated reboot
    bool timed_out = false;   // killed after timeout_ms
    int exit_status = -1;     // the child's exit code, or -signal
    std::string serial;       // bytes sent on the first serial port (0x3F8)
    std::string report;       // at_reboot's text
    uint64_t errors_total = 0;
    uint32_t completed_passes = 0;
    uint32_t pass_tick_counts[2] = {};
};

namespace detail {

inline int& dead_cpu() {
    static int cpu = -1;
    return cpu;
}
inline int& report_fd() {
    static int fd = -1;
    return fd;
}
inline std::function<std::string()>& reboot_text() {
    static std::function<std::string()> fn;
    return fn;
}
constexpr uint16_t serial_port = 0x3F8;
constexpr uint32_t cmdline_phys = 0x9E000;   // inside base memory, below the EBDA

inline void write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}
inline void write_text(int fd, const std::string& s) {
    uint32_t n = uint32_t(s.size());
    write_all(fd, &n, sizeof n);
    write_all(fd, s.data(), s.size());
}

// The simulated reboot: report and end the child.
inline void on_reboot() {
    int fd = report_fd();
    std::string serial;
#ifdef WHOLE_PROGRAM_HAS_UART
    serial = sim::uart_output(serial_port);
#endif
    std::string text = reboot_text() ? reboot_text()() : std::string();
    uint32_t passes = __atomic_load_n(&completed_passes, __ATOMIC_ACQUIRE);
    uint8_t marker = 1;
    write_all(fd, &marker, 1);
    write_text(fd, serial);
    write_text(fd, text);
    uint64_t errors = errors_total;
    write_all(fd, &errors, sizeof errors);
    write_all(fd, &passes, sizeof passes);
    write_all(fd, pass_tick_counts, sizeof pass_tick_counts);
    ::close(fd);
    _exit(sim::reboot_exit_code);
}

inline void write_firmware_map(const std::vector<ram_piece>& ram) {
    auto* bp = reinterpret_cast<boot_params_block*>(sim::boot_params_block());
#ifdef WHOLE_PROGRAM_HAS_PHYSMEM
    std::vector<sim::ram_range> ranges;
    for (const ram_piece& r : ram) ranges.push_back({r.base, r.size});
    if (sim::physmem_create(ranges.data(), ranges.size())) {
        sim::physmem_write_firmware_map(sim::boot_params_block());
        return;
    }
#endif
    uint8_t n = 0;
    for (const ram_piece& r : ram) {
        if (n == e820_max_entries) break;
        bp->e820_map[n++] = {r.base, r.size, e820_usable};
    }
    bp->e820_count = n;
}

// The firmware's processor list: a MultiProcessor table in base memory
// (floating pointer in the first kilobyte, configuration table at 0x500)
// naming CPUs 0 to n - 1 with APIC ID = CPU number, the first as the boot
// processor. The local APIC model starts them when the program asks.
inline void write_mp_table(int cpus) {
#ifdef WHOLE_PROGRAM_HAS_PHYSMEM
    uint8_t* fp = sim::phys_to_host(0x3C0);
    uint8_t* ct = sim::phys_to_host(0x500);
    if (!fp || !ct) return;
    const uint32_t length = 44 + 20 * uint32_t(cpus);
    std::memset(ct, 0, length);
    std::memcpy(ct, "PCMP", 4);
    ct[4] = uint8_t(length);
    ct[5] = uint8_t(length >> 8);
    ct[6] = 4;   // revision
    ct[34] = uint8_t(cpus);
    const uint32_t lapic_address = 0xFEE00000u;
    std::memcpy(ct + 36, &lapic_address, 4);
    for (int cpu = 0; cpu < cpus; cpu++) {
        uint8_t* e = ct + 44 + 20 * cpu;
        e[1] = uint8_t(cpu);            // APIC ID
        e[2] = 0x14;                    // integrated APIC
        e[3] = cpu == 0 ? 3 : 1;        // enabled, boot processor
    }
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++) sum = uint8_t(sum + ct[i]);
    ct[7] = uint8_t(-sum);
    std::memset(fp, 0, 16);
    std::memcpy(fp, "_MP_", 4);
    const uint32_t config = 0x500;
    std::memcpy(fp + 4, &config, 4);
    fp[8] = 1;
    fp[9] = 4;
    sum = 0;
    for (int i = 0; i < 16; i++) sum = uint8_t(sum + fp[i]);
    fp[10] = uint8_t(-sum);
#else
    (void)cpus;
#endif
}

inline void attach_local_apics(int cpus) {
#ifdef WHOLE_PROGRAM_HAS_CPUS
    sim::lapic_config lc;
    lc.ids.clear();
    for (int cpu = 0; cpu < cpus; cpu++) lc.ids.push_back(uint32_t(cpu));
    lc.on_start = [](int, void*) { main_loop(); };
    sim::lapic_attach(lc);
    if (dead_cpu() > 0) {
        sim::lapic_never_starts(uint32_t(dead_cpu()));
        // The start waits about 10 s of simulated time for it: in coarser
        // steps, so that the wait is short in real time.
        sim::set_pause_ticks(sim::tsc_khz() / 10);
    }
#else
    (void)cpus;
#endif
}

[[noreturn]] inline void child_main(const config& cfg, int fd) {
    report_fd() = fd;
    reboot_text() = cfg.at_reboot;
    dead_cpu() = cfg.dead_cpu;
    sim::reset();
    sim::set_reboot_handler(on_reboot);
#ifdef WHOLE_PROGRAM_HAS_UART
    sim::uart_attach(serial_port);
#endif
    write_firmware_map(cfg.ram);
    sim::ps2::attach();
    // No display hardware: the screen lives in shadow_screen only (the host
    // has no text memory at 0xB8000).
    reinterpret_cast<boot_params_block*>(sim::boot_params_block())->video_type = video_type_none;

    // The loader's command line sits at a 32-bit address that the program
    // reads directly (start-up maps nothing below 2 GB), so the child gets a
    // real page there.
    auto* bp = reinterpret_cast<boot_params_block*>(sim::boot_params_block());
    std::string line = cfg.startup_prompt ? cfg.command_line : "nopause " + cfg.command_line;
    if (!line.empty()) {
        void* page = ::mmap(reinterpret_cast<void*>(uintptr_t(cmdline_phys)), 4096, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (page == reinterpret_cast<void*>(uintptr_t(cmdline_phys))) {
            std::memcpy(page, line.c_str(), std::min<size_t>(line.size() + 1, 256));
            bp->cmd_line_ptr = cmdline_phys;
            bp->cmdline_size = uint32_t(std::min<size_t>(line.size() + 1, 256));
        }
    }

    // The simulated clock stands in for the measured one, so that delays run
    // on virtual time instead of counted loops (there is no PIT to measure with).
    cpu_profile.tsc_rate_khz = uint32_t(sim::tsc_khz());

    hosted_image_setup(cfg.image_start, cfg.image_length);
    write_mp_table(cfg.cpus);
    attach_local_apics(cfg.cpus);

    if (cfg.before_start) cfg.before_start();

    if (cfg.stop_after_passes > 0) {
        // The user ends the run: Escape on the keyboard once enough passes are
        // done (again after a first press that only took a banner away). The
        // program reboots from its own key handler, where every other CPU is
        // waiting at a barrier, so the findings are read in a quiet machine.
        uint32_t stop = cfg.stop_after_passes;
        std::thread([stop] {
            timespec pause{0, 200000};
            while (__atomic_load_n(&completed_passes, __ATOMIC_ACQUIRE) < stop) nanosleep(&pause, nullptr);
            for (;;) {
                if (sim::ps2::pending() == 0) sim::ps2::push_key(0x01);
                nanosleep(&pause, nullptr);
            }
        }).detach();
    }
    main_loop();
}

}  // namespace detail

inline result run(const config& cfg) {
    result res;
    int pipefd[2];
    if (::pipe(pipefd) != 0) return res;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        detail::child_main(cfg, pipefd[1]);
    }
    ::close(pipefd[1]);

    // Collect everything the child writes until it closes the pipe or time runs out.
    std::string bytes;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= cfg.timeout_ms) {
            res.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        int ready = ::poll(&p, 1, int(cfg.timeout_ms - elapsed));
        if (ready <= 0) continue;
        char buf[65536];
        ssize_t r = ::read(pipefd[0], buf, sizeof buf);
        if (r <= 0) break;
        bytes.append(buf, size_t(r));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    res.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);

    if (!bytes.empty()) {
        size_t at = 0;
        auto take = [&](void* out, size_t n) {
            if (at + n > bytes.size()) return false;
            std::memcpy(out, bytes.data() + at, n);
            at += n;
            return true;
        };
        auto take_text = [&](std::string* out) {
            uint32_t n = 0;
            if (!take(&n, sizeof n) || at + n > bytes.size()) return false;
            out->assign(bytes.data() + at, n);
            at += n;
            return true;
        };
        uint8_t marker = 0;
        res.rebooted = take(&marker, 1) && marker == 1 && take_text(&res.serial) &&
                       take_text(&res.report) && take(&res.errors_total, sizeof res.errors_total) &&
                       take(&res.completed_passes, sizeof res.completed_passes) &&
                       take(res.pass_tick_counts, sizeof res.pass_tick_counts) &&
                       res.exit_status == sim::reboot_exit_code;
    }
    return res;
}

// The screen model as it stands, one string of 80 characters and a newline
// per row, and one row of such a text.
inline std::string screen_text() {
    std::string s;
    for (int r = 0; r < screen_rows; r++) {
        for (int c = 0; c < screen_cols; c++) s += char(shadow_screen[r][c].ch);
        s += '\n';
    }
    return s;
}

inline std::string screen_text_row(const std::string& screen, int r) { return screen.substr(size_t(r) * 81, 80); }

}  // namespace whole_program
