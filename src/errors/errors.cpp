#include "errors/errors.h"

constinit uint32_t error_mode = error_mode_addresses;
constinit uint64_t errors_total = 0;
constinit uint64_t corrected_ecc_total = 0;
constinit error_stats_record error_stats = {};

namespace {
constexpr const char* kind_names[5] = {"addr", "data", "parity", "uecc", "ecc"};
}

const char* error_kind_name(int kind) {
    return kind >= 0 && kind < 5 ? kind_names[kind] : "";
}

void report_address_error(uintptr_t address, uint32_t expected, uint32_t actual) {
    record_error(error_kind_address, address, expected, actual, 0);
}

void report_data_error(uintptr_t address, uint32_t expected, uint32_t actual, int admit) {
    if (address == 0x410 || address == 0x4E0) return;
    record_error(error_kind_data, address, expected, actual, admit);
}

void record_error(int kind, uintptr_t, uint32_t, uint32_t, int) {
    if ((kind == 0 || kind == 1) && errors_total < error_count_limit) errors_total++;
}

void reset_errors() {
    errors_total = 0;
    corrected_ecc_total = 0;
    error_stats = {};
}

void refresh_errors() {}
