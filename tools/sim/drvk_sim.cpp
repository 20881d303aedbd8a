// drvk-sim: the whole program on the simulated PC, as a command.
//
// It runs main_loop the way the whole-program host tests do (a child
// process, simulated CPUs as threads, RAM in a memfd) and prints what the
// program sends on its first serial port as it comes. The simulated PC has an
// Intel SMBus controller whose bus carries the SPD images given with --spd,
// and an SMBIOS table that lists those modules (so the program pages DDR4
// and DDR5 EEPROMs as on a real board).
//
// Exit status: 0 when the program reset the machine, 2 on a time-out,
// 3 on a crash, 1 on bad options.
#include <cpuid.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hosted/pci_config.h"
#include "platform/hosted/physmem.h"
#include "platform/hosted/smbus_model.h"
#include "platform/hosted/uart16550.h"
#include "startup/boot_params.h"
#include "text/screen.h"
#include "whole_program.h"

namespace {

const char usage[] =
    "usage: drvk-sim [options]\n"
    "Runs Dravikscan on a simulated PC and prints its serial output as it comes.\n"
    "\n"
    "  --mem MB            RAM size in MiB (default 256, at least 8)\n"
    "  --cpus N            simulated processors, 1 to 8 (default 1)\n"
    "  --cmdline \"...\"     the boot command line (default \"log=ttyS0 maxpasses=1\")\n"
    "  --spd SLOT=FILE     SPD EEPROM of the module in SLOT (0-7) from a hex dump\n"
    "                      (\"offset: 16 bytes\" lines, '#' comments); repeatable\n"
    "  --flip ADDR:BIT@TEXT  flip bit BIT of the RAM word at physical ADDR (hex or\n"
    "                      decimal) once the serial output contains TEXT; repeatable\n"
    "  --screen            print the final 80x25 screen as text when the run ends\n"
    "  --timeout SECONDS   give up after this long (default 120)\n"
    "  --host-cpu          the processor reports this host's identification and\n"
    "                      feature flags (CPUID leaves 0, 1, 7 and the brand string),\n"
    "                      so the program picks the code paths the host has\n"
    "  --populate          touch every page of the simulated RAM before the start,\n"
    "                      so the first test to write memory does not pay the host's\n"
    "                      page faults (a real PC's memory is there from the start)\n"
    "  --large-pages       the simulated RAM in the host's 2 MB pages where it can\n"
    "                      (as the image maps memory), for speed measurements\n"
    "  --pause-ticks N     simulated clock ticks (1 GHz) each PAUSE instruction\n"
    "                      takes (default 100); larger values make the timed\n"
    "                      waits pass quickly in real time\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 when the program reset the machine (for example after\n"
    "maxpasses), 2 on a time-out, 3 when it crashed, 1 on bad options.\n";

// A flip waits for its text and happens at the next cache flush the tests
// make between writing and checking (so the test that runs sees it), or
// 2 s after the text when no flush comes.
enum { flip_waiting, flip_armed, flip_done };
struct flip {
    uint64_t address;
    unsigned bit;
    std::string text;
    std::atomic<int> state{flip_waiting};
    std::chrono::steady_clock::time_point armed_at{};
    flip(uint64_t a, unsigned b, std::string t) : address(a), bit(b), text(std::move(t)) {}
    flip(const flip& o) : address(o.address), bit(o.bit), text(o.text), state(o.state.load()) {}
};

struct options {
    uint32_t mem_mb = 256;
    int cpus = 1;
    std::string cmdline = "log=ttyS0 maxpasses=1";
    std::vector<std::pair<int, std::vector<uint8_t>>> spd;
    std::vector<flip> flips;
    bool screen = false;
    int timeout_s = 120;
    uint64_t pause_ticks = 0;   // 0: the simulated PC's default
    bool host_cpu = false;
    bool populate = false;
    bool large_pages = false;
};

options opt;
constexpr uint16_t serial_port = 0x3F8;
constexpr uint16_t smbus_base = 0xEFA0;
constexpr uint32_t smbios_entry = 0xF0000;
constexpr uint32_t smbios_table = 0xF0100;

bool parse_number(const std::string& s, uint64_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (*end != 0) return false;
    *out = v;
    return true;
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "drvk-sim: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        uint64_t n;
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (a == "--screen") {
            opt.screen = true;
        } else if (a == "--mem") {
            if (!value(&v) || !parse_number(v, &n) || n < 8 || n > 3072) {
                std::fprintf(stderr, "drvk-sim: --mem takes 8 to 3072 (MiB)\n");
                return false;
            }
            opt.mem_mb = uint32_t(n);
        } else if (a == "--cpus") {
            if (!value(&v) || !parse_number(v, &n) || n < 1 || n > 8) {
                std::fprintf(stderr, "drvk-sim: --cpus takes 1 to 8\n");
                return false;
            }
            opt.cpus = int(n);
        } else if (a == "--cmdline") {
            if (!value(&opt.cmdline)) return false;
        } else if (a == "--timeout") {
            if (!value(&v) || !parse_number(v, &n) || n < 1 || n > 86400) {
                std::fprintf(stderr, "drvk-sim: --timeout takes 1 to 86400 (seconds)\n");
                return false;
            }
            opt.timeout_s = int(n);
        } else if (a == "--host-cpu") {
            opt.host_cpu = true;
        } else if (a == "--populate") {
            opt.populate = true;
        } else if (a == "--large-pages") {
            opt.large_pages = true;
        } else if (a == "--pause-ticks") {
            if (!value(&v) || !parse_number(v, &n) || n < 1 || n > 1000000000) {
                std::fprintf(stderr, "drvk-sim: --pause-ticks takes 1 to 1000000000\n");
                return false;
            }
            opt.pause_ticks = n;
        } else if (a == "--spd") {
            if (!value(&v)) return false;
            size_t eq = v.find('=');
            if (eq == std::string::npos || !parse_number(v.substr(0, eq), &n) || n > 7) {
                std::fprintf(stderr, "drvk-sim: --spd takes SLOT=FILE with SLOT 0 to 7\n");
                return false;
            }
            std::vector<uint8_t> image;
            std::string error;
            if (!sim::load_spd_hexdump(v.substr(eq + 1), &image, &error)) {
                std::fprintf(stderr, "drvk-sim: %s\n", error.c_str());
                return false;
            }
            opt.spd.emplace_back(int(n), image);
        } else if (a == "--flip") {
            if (!value(&v)) return false;
            size_t colon = v.find(':'), at = v.find('@');
            uint64_t address, bit;
            if (colon == std::string::npos || at == std::string::npos || at < colon ||
                !parse_number(v.substr(0, colon), &address) || !parse_number(v.substr(colon + 1, at - colon - 1), &bit) ||
                bit > 31 || at + 1 >= v.size()) {
                std::fprintf(stderr, "drvk-sim: --flip takes ADDR:BIT@TEXT with BIT 0 to 31\n");
                return false;
            }
            opt.flips.emplace_back(address, unsigned(bit), v.substr(at + 1));
        } else {
            std::fprintf(stderr, "drvk-sim: unknown option %s (see --help)\n", a.c_str());
            return false;
        }
    }
    return true;
}

// --- in the child ----------------------------------------------------------

std::mutex out_mutex;
size_t serial_sent = 0;

// Writes the serial bytes not written yet.
void flush_serial() {
    std::lock_guard<std::mutex> g(out_mutex);
    std::string out = sim::uart_output(serial_port);
    if (out.size() > serial_sent) {
        whole_program::detail::write_all(1, out.data() + serial_sent, out.size() - serial_sent);
        serial_sent = out.size();
    }
}

std::string screen_text() {
    std::string s;
    for (int r = 0; r < screen_rows; r++) {
        std::string line;
        for (int c = 0; c < screen_cols; c++) {
            uint8_t ch = shadow_screen[r][c].ch;
            switch (ch) {
                case 0xB3: line += "|"; break;
                case 0xC4: line += "-"; break;
                case 0xC1:
                case 0xC2: line += "+"; break;
                case 0xF8: line += "o"; break;
                default: line += (ch >= 0x20 && ch < 0x7F) ? char(ch) : ' ';
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        s += line + "\n";
    }
    return s;
}

void print_screen() {
    if (!opt.screen) return;
    std::string text = "\n--- screen ---\n" + screen_text();
    std::lock_guard<std::mutex> g(out_mutex);
    whole_program::detail::write_all(1, text.data(), text.size());
}

void apply_flip(flip& f) {
    int armed = flip_armed;
    if (f.state.compare_exchange_strong(armed, flip_done)) sim::physmem_flip_bit(f.address, f.bit);
}

// Runs in the program's own thread at each cache flush: the serial output
// the program has written so far decides, so the flip lands at the first
// flush after its text, whatever the host's timing.
void flush_hook() {
    std::string out;
    for (flip& f : opt.flips) {
        int state = f.state.load();
        if (state == flip_waiting) {
            if (out.empty()) out = sim::uart_output(serial_port);
            if (out.find(f.text) == std::string::npos) continue;
            int waiting = flip_waiting;
            f.state.compare_exchange_strong(waiting, flip_armed);
        }
        if (f.state.load() == flip_armed) apply_flip(f);
    }
}

void monitor(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        flush_serial();
        if (!opt.flips.empty()) {
            std::string out = sim::uart_output(serial_port);
            auto now = std::chrono::steady_clock::now();
            for (flip& f : opt.flips) {
                int state = f.state.load();
                if (state == flip_waiting && out.find(f.text) != std::string::npos) {
                    f.armed_at = now;
                    int waiting = flip_waiting;
                    f.state.compare_exchange_strong(waiting, flip_armed);
                } else if (state == flip_armed && now - f.armed_at > std::chrono::seconds(2)) {
                    apply_flip(f);   // no cache flush came: flip it now
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            flush_serial();
            print_screen();
            std::fprintf(stderr, "drvk-sim: time-out after %d s\n", opt.timeout_s);
            _exit(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

uint8_t smbios_memory_type(const std::vector<uint8_t>& image) {
    switch (image.size() > 2 ? image[2] : 0) {
        case 4: return 0x0F;    // SDRAM
        case 7: return 0x12;    // DDR
        case 8: return 0x13;    // DDR2
        case 11: return 0x18;   // DDR3
        case 12: return 0x1A;   // DDR4
        case 18: return 0x22;   // DDR5
        default: return 0x02;   // unknown
    }
}

// An SMBIOS 2.8 table in the BIOS area listing one memory device per module.
void write_smbios() {
    uint8_t* area = sim::phys_to_host(smbios_entry);
    if (!area) return;
    std::vector<uint8_t> table;
    uint16_t count = 0;
    auto add = [&](std::vector<uint8_t> formatted, const std::vector<std::string>& strings) {
        formatted[1] = uint8_t(formatted.size());
        put16(&formatted[2], count);
        table.insert(table.end(), formatted.begin(), formatted.end());
        for (const std::string& s : strings) {
            table.insert(table.end(), s.begin(), s.end());
            table.push_back(0);
        }
        if (strings.empty()) table.push_back(0);
        table.push_back(0);
        count++;
    };
    std::vector<uint8_t> board(15, 0);
    board[0] = 2;
    board[4] = 1;
    board[5] = 2;
    add(board, {"Dravikscan", "Simulated PC"});
    for (auto& [slot, image] : opt.spd) {
        std::vector<uint8_t> dev(0x28, 0);
        dev[0] = 17;
        put16(&dev[0x0C], 0x7FFF);   // size given elsewhere
        dev[0x12] = smbios_memory_type(image);
        dev[0x10] = 1;   // device locator: string 1
        add(dev, {"DIMM" + std::to_string(slot)});
    }
    std::vector<uint8_t> end(4, 0);
    end[0] = 127;
    add(end, {});
    if (table.size() > 0xF00) return;
    std::memcpy(sim::phys_to_host(smbios_table), table.data(), table.size());

    uint8_t ep[0x1F] = {};
    std::memcpy(ep, "_SM_", 4);
    ep[5] = 0x1F;
    ep[6] = 2;
    ep[7] = 8;
    std::memcpy(ep + 0x10, "_DMI_", 5);
    put16(ep + 0x16, uint16_t(table.size()));
    put32(ep + 0x18, smbios_table);
    put16(ep + 0x1C, count);
    ep[0x1E] = 0x28;
    uint8_t sum = 0;
    for (int i = 0x10; i < 0x1F; i++) sum = uint8_t(sum + ep[i]);
    ep[0x15] = uint8_t(-sum);
    sum = 0;
    for (int i = 0; i < 0x1F; i++) sum = uint8_t(sum + ep[i]);
    ep[4] = uint8_t(-sum);
    std::memcpy(area, ep, sizeof ep);
}

// The BIOS area is RAM in the simulated machine (so the table has a home)
// but reserved in the firmware map, as on a real PC.
void reserve_bios_area() {
    auto* bp = reinterpret_cast<boot_params_block*>(sim::boot_params_block());
    for (uint8_t i = 0; i < bp->e820_count; i++)
        if (bp->e820_map[i].base == smbios_entry) bp->e820_map[i].type = 2;
}

// The chipset's reset control register (0xCF9): bit 2 with bit 1 resets.
uint8_t reset_control = 0;
uint32_t reset_read(void*, uint16_t, int) { return reset_control; }
void reset_write(void*, uint16_t, uint32_t value, int) {
    reset_control = uint8_t(value);
    if ((value & 6) == 6) platform::reboot();
}

// The host processor's name and feature flags; leaf 1 without the APIC ID
// and processor-count byte of EBX, which belong to the simulated machine.
void copy_host_cpuid() {
    auto host = [](uint32_t leaf) {
        platform::cpuid_regs r{};
        __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    };
    platform::cpuid_regs l0 = host(0);
    const bool has7 = l0.eax >= 7;
    l0.eax = has7 ? 7 : 1;
    sim::set_cpuid(0, 0, l0);
    // Leaf 7: only the feature flags of EBX (AVX2 and the like).
    if (has7) sim::set_cpuid(7, 0, {0, host(7).ebx, 0, 0});
    platform::cpuid_regs l1 = host(1);
    l1.ebx &= 0xFFFF;
    l1.edx &= ~(1u << 28);   // no hyper-threading
    sim::set_cpuid(1, 0, l1);
    if (host(0x80000000).eax >= 0x80000004) {
        sim::set_cpuid(0x80000000, 0, {0x80000004, 0, 0, 0});
        for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; leaf++) sim::set_cpuid(leaf, 0, host(leaf));
    }
}

// Reads and writes back one byte of every RAM page (contents unchanged), so
// the host allocates the simulated RAM now and not under the first test.
void populate_ram(const std::vector<whole_program::ram_piece>& ram) {
    for (const auto& r : ram)
        for (uint64_t a = r.base; a < r.base + r.size; a += 4096) {
            volatile uint8_t* p = sim::phys_to_host(a);
            if (p) *p = *p;
        }
}

void before_start(std::chrono::steady_clock::time_point deadline,
                  const std::vector<whole_program::ram_piece>& ram) {
    if (opt.populate) populate_ram(ram);
    if (opt.host_cpu) copy_host_cpuid();
    reserve_bios_area();
    write_smbios();
    sim::pci_install(1);
    uint8_t* host = sim::pci_function(0, 0, 0, 0x8086, 0x3E30);   // host bridge
    put16(host + 0x0A, 0x0600);
    sim::register_ports(0xCF9, 1, reset_read, reset_write, &reset_control);
    uint8_t* smbus = sim::pci_function(0, 31, 4, 0x8086, 0xA323);
    put16(smbus + 0x20, uint16_t(smbus_base | 1));
    sim::smbus_attach(smbus_base, sim::smbus_flavour::host);
    for (auto& [slot, image] : opt.spd) sim::smbus_set_module(slot, image, sim::spd_kind_for(image));
    if (!opt.flips.empty()) sim::set_wbinvd_hook(flush_hook);
    if (opt.pause_ticks) sim::set_pause_ticks(opt.pause_ticks);
    std::thread(monitor, deadline).detach();
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse(argc, argv)) return 1;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    whole_program::config cfg;
    cfg.cpus = opt.cpus;
    uint64_t top = uint64_t(opt.mem_mb) << 20;
    cfg.ram = {{0, 0x9F000}, {smbios_entry, 0x10000}, {0x100000, top - 0x100000}};
    if (top > 0xC0000000u) {   // a hole below 4 GiB for the devices
        cfg.ram.back().size = 0xC0000000u - 0x100000;
        cfg.ram.push_back({0x100000000ull, top - 0xC0000000u});
    }
    cfg.command_line = opt.cmdline;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_s);
    cfg.before_start = [deadline, ram = cfg.ram] { before_start(deadline, ram); };
    cfg.at_reboot = [] {
        flush_serial();
        print_screen();
        return std::string();
    };
    cfg.timeout_ms = opt.timeout_s * 1000 + 10000;   // the child keeps its own time
    sim::physmem_use_large_pages(opt.large_pages);
    whole_program::result res = whole_program::run(cfg);
    if (res.rebooted) return 0;
    if (res.exit_status == 2 || res.timed_out) return 2;
    std::fprintf(stderr, "drvk-sim: the program crashed (status %d)\n", res.exit_status);
    return 3;
}
