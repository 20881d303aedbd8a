/*
 * Models the 8042 keyboard controller behind ports 0x60 and 0x64 as one file-wide controller
 * guarded by a mutex. Tests push bytes into a queue and reads of the data port drain it, while
 * reads of the status port build their byte from the queue head and the stuck flag. Writes to 0x64
 * are logged in order and a few commands act on the configuration byte. Command 0x60 leaves a
 * pending state that the next data-port write completes. Status polls on an empty queue are
 * counted so a starvation handler can stop a program that waits for keys the script lacks.
 */
#include "platform/hosted/ps2.h"

#include <deque>
#include <mutex>
#include <vector>

namespace sim::ps2 {
namespace {

struct entry {
    uint8_t value;
    bool aux;
};

struct controller {
    std::mutex m;
    std::deque<entry> queue;
    std::vector<uint8_t> commands;
    uint8_t config = 0x47;
    uint8_t pending_command = 0;   // command waiting for a data byte
    bool input_stuck = false;
    bool mute = false;
    uint64_t empty_polls = 0;
    uint64_t starvation_limit = 0;
    starvation_fn starvation = nullptr;
};

// The single controller every function here shares; its ports are registered with &ctl as context,
// so detach removes exactly these two ports.
controller ctl;

uint32_t port_read(void*, uint16_t port, int) {
    std::unique_lock<std::mutex> g(ctl.m);
    if (port == 0x64) {
        if (ctl.queue.empty()) {
            ctl.empty_polls++;
            if (ctl.starvation && ctl.empty_polls >= ctl.starvation_limit) {
                starvation_fn fn = ctl.starvation;
                // The lock is dropped around the handler so it can call back into this controller
                // (push_byte, set_mute) without deadlocking on the non-recursive mutex. The status
                // is built after relocking, so bytes the handler queued are seen.
                g.unlock();
                fn();
                g.lock();
            }
        } else {
            ctl.empty_polls = 0;
        }
        uint8_t status = 0x10;   // keyboard not inhibited
        if (!ctl.queue.empty()) {
            status |= 0x01;
            if (ctl.queue.front().aux) status |= 0x20;
        }
        if (ctl.input_stuck) status |= 0x02;
        return status;
    }
    // An empty queue reads as 0 on the data port.
    if (ctl.queue.empty()) return 0;
    uint8_t v = ctl.queue.front().value;
    ctl.queue.pop_front();
    return v;
}

void port_write(void*, uint16_t port, uint32_t value, int) {
    std::lock_guard<std::mutex> g(ctl.m);
    uint8_t v = static_cast<uint8_t>(value);
    // A stuck controller drops every write, commands included, so nothing is logged or acted on.
    if (ctl.input_stuck) return;
    if (port == 0x64) {
        ctl.commands.push_back(v);
        if (ctl.mute) return;
        switch (v) {
        case 0x20:
            ctl.queue.push_back({ctl.config, false});
            break;
        case 0x60:
            ctl.pending_command = 0x60;
            break;
        case 0xA7:
            ctl.config |= 0x20;
            break;
        case 0xA8:
            ctl.config &= static_cast<uint8_t>(~0x20);
            break;
        default:
            break;
        }
        return;
    }
    // A data-port write matters only right after command 0x60; any other data byte is ignored.
    if (ctl.pending_command == 0x60) {
        ctl.config = v;
        ctl.pending_command = 0;
    }
}

}  // namespace

void attach() {
    detach();
    {
        std::lock_guard<std::mutex> g(ctl.m);
        ctl.queue.clear();
        ctl.commands.clear();
        ctl.config = 0x47;
        ctl.pending_command = 0;
        ctl.input_stuck = false;
        ctl.mute = false;
        ctl.empty_polls = 0;
        ctl.starvation = nullptr;
    }
    register_ports(0x60, 1, port_read, port_write, &ctl);
    register_ports(0x64, 1, port_read, port_write, &ctl);
}

void detach() { unregister_ports(&ctl); }

void push_byte(uint8_t value, bool aux) {
    std::lock_guard<std::mutex> g(ctl.m);
    ctl.queue.push_back({value, aux});
    ctl.empty_polls = 0;
}

void push_key(uint8_t make) {
    push_byte(make);
    push_byte(static_cast<uint8_t>(make | 0x80));
}

void push_extended_key(uint8_t make) {
    push_byte(0xE0);
    push_byte(make);
    push_byte(0xE0);
    push_byte(static_cast<uint8_t>(make | 0x80));
}

void set_starvation_handler(starvation_fn fn, uint64_t limit) {
    std::lock_guard<std::mutex> g(ctl.m);
    ctl.starvation = fn;
    ctl.starvation_limit = limit;
    ctl.empty_polls = 0;
}

uint64_t empty_polls() {
    std::lock_guard<std::mutex> g(ctl.m);
    return ctl.empty_polls;
}

size_t pending() {
    std::lock_guard<std::mutex> g(ctl.m);
    return ctl.queue.size();
}

uint8_t config() {
    std::lock_guard<std::mutex> g(ctl.m);
    return ctl.config;
}
void set_config(uint8_t value) {
    std::lock_guard<std::mutex> g(ctl.m);
    ctl.config = value;
}
void set_input_stuck(bool stuck) {
    std::lock_guard<std::mutex> g(ctl.m);
    ctl.input_stuck = stuck;
}
void set_mute(bool mute) {
    std::lock_guard<std::mutex> g(ctl.m);
    ctl.mute = mute;
}
size_t command_count() {
    std::lock_guard<std::mutex> g(ctl.m);
    return ctl.commands.size();
}
uint8_t command(size_t index) {
    std::lock_guard<std::mutex> g(ctl.m);
    return index < ctl.commands.size() ? ctl.commands[index] : 0;
}

}  // namespace sim::ps2
