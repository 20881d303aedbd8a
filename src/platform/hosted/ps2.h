// Simulated 8042 keyboard controller: data port 0x60, status/command port
// 0x64. Tests queue scan-code bytes (keyboard or aux port) and read back the
// commands the code sent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/hosted/sim.h"

namespace sim::ps2 {

// Registers the controller's ports and empties its queue. The configuration
// byte starts as 0x47 (keyboard interrupt and translation on, aux port clock
// enabled). sim::reset() removes the ports again.
void attach();
void detach();

// Queues one byte as if it came from the keyboard (aux false) or from the
// mouse port (aux true). Status bit 5 is set while an aux byte is at the head.
void push_byte(uint8_t value, bool aux = false);
// Queues the make code and then the break code (make | 0x80) of a key.
void push_key(uint8_t make);
// Same for a key that sends the 0xE0 prefix.
void push_extended_key(uint8_t make);
size_t pending();

uint8_t config();
void set_config(uint8_t value);

// A controller that never takes a byte: the input-buffer-full bit stays set.
void set_input_stuck(bool stuck);
// A controller that accepts commands but never answers them.
void set_mute(bool mute);

// Called (from the status-port read) when the status port has been read
// `limit` times in a row with nothing queued: lets a test that scripts keys
// stop a program that waits for more keys than the script holds. nullptr
// turns it off. attach() turns it off.
using starvation_fn = void (*)();
void set_starvation_handler(starvation_fn fn, uint64_t limit);
// Status-port reads since the queue last held a byte.
uint64_t empty_polls();

// Commands written to port 0x64, oldest first.
size_t command_count();
uint8_t command(size_t index);

}  // namespace sim::ps2
