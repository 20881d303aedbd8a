// The results report: its text against golden files, and the whole save
// through the USB drive search, the FAT writer and the messages on row 17.
// Set DRVK_UPDATE_GOLDEN=1 to rewrite the golden files from the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/main_loop.h"
#include "state/settings.h"
#include "state/test_table.h"
#include "disk_image.h"
#include "errors/errors.h"
#include "errors/diagnosis.h"
#include "hw/cpu.h"
#include "hw/smbios.h"
#include "hw/smbios.h"
#include "hw/imc.h"
#include "hw/spd.h"
#include "output/event_log.h"
#include "output/report.h"
#include "output/autosave.h"
#include "output/html_report.h"
#include "errors/error_map.h"
#include "state/settings.h"
#include "support/string.h"
#include "platform/hosted/cmos.h"
#include "platform/hosted/physmem.h"
#include "platform/hosted/sim.h"
#include "sim_drive.h"
#include "startup/memmap.h"
#include "text/screen.h"
#include "ui/status.h"
#include "usb/msd.h"

namespace {

// An SMBIOS structure table with BIOS (type 0), system (1) and board (2)
// structures carrying the given strings (null: no string), walked by the
// SMBIOS reader as at start-up.
void smbios_fixture(const char* bios_version, const char* bios_date, const char* system_serial,
                    const char* board_vendor, const char* board_product, const char* board_serial) {
    static std::vector<uint8_t> table;
    table.clear();
    auto add = [](uint8_t type, uint8_t length, std::vector<std::pair<int, const char*>> fields) {
        size_t at = table.size();
        table.resize(at + length, 0);
        table[at] = type;
        table[at + 1] = length;
        table[at + 2] = uint8_t(type + 1);
        uint8_t index = 0;
        std::string strings;
        for (auto& [offset, text] : fields) {
            if (!text) continue;
            table[at + offset] = ++index;
            strings += text;
            strings += '\0';
        }
        if (strings.empty()) strings += '\0';
        strings += '\0';
        table.insert(table.end(), strings.begin(), strings.end());
    };
    add(0, 0x12, {{4, "Firmware Inc."}, {5, bios_version}, {8, bios_date}});
    add(1, 0x1B, {{4, board_vendor}, {5, board_product}, {7, system_serial}});
    add(2, 0x0F, {{4, board_vendor}, {5, board_product}, {7, board_serial}});
    add(127, 4, {});
    smbios_clear();
    ASSERT_TRUE(smbios_walk(table.data(), uint32_t(table.size()), 4));
    dmi_show_board_name();
}

constexpr uint64_t khz = 1000000;   // 1 GHz counter

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::cmos_install();
        sim::cmos_set_time(0x02, 20, 26, 12, 13, 18, 45, 7);
        sim::set_pause_ticks(1000000);
        cpu_profile.tsc_rate_khz = uint32_t(khz);
        smbios_clear();
        cpu_name = "";
        for (spd_module& m : spd_modules) m = {};
        spd_summary = {0, 0, 0, 0, 0, 0, "N/A"};
        imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
        total_pages = 0x40000;   // 1 GB
        test_table_restore_defaults();
        completed_passes = 0;
        pass_untested_pages = 0;
        last_pass_untested_pages = 0;
        errors_total = 0;
        corrected_ecc_total = 0;
        error_stats.low_page = 0xFFFFFFFFu;   // no failing address recorded
        error_stats.low_offset = 0;
        error_stats.high_page = 0;
        error_stats.high_offset = 0;
        start_tsc = 0;
        fault_records_clear();
        for (uint64_t& n : pass_errors) n = 0;
        pass_counter = 0;
        // How the run was set up: 1 GB from 1 MB on, no options, one CPU.
        phys_segment_count = 1;
        phys_segment_list[0].first_page = 0x100;
        phys_segment_list[0].end_page = 0x40000;
        lower_limit = 0;
        upper_limit = 0x40000;
        boot_options[0] = 0;
        num_active = 1;
        cpus_found = 1;
        cpu_seq_mode = cpu_seq_par;
        ecc_polling_active = false;
        error_sample_count = 0;
        run_record_clear();
    }
    void TearDown() override {
        usb_hc_count = 0;
        usb_storage_clear();
        sim::physmem_destroy();
        sim::reset();
    }

    // A machine that ran for 1 h 2 min 5 s with everything known.
    void healthy_machine() {
        sim::advance_tsc(4000 * khz * 1000);
        start_tsc = platform::rdtsc() - 3725 * khz * 1000;
        cpu_name = "Test CPU @ 3.00GHz";
        smbios_fixture("1.2.3", "01/02/2025", "SYS123", "Board Maker", "X-1000", "BRD456");
        imc_timings = {"DDR4", 0x3000, 3200, 22, 0, 22, 22, 52};
        spd_modules[0] = {};
        spd_modules[0].present = 1;
        spd_modules[0].slot = 0;
        spd_modules[0].jedec_id = 0x004E;   // Samsung: bank 0, code 0xCE without its parity bit
        spd_modules[0].size_mb = 8192;
        snprintf(spd_modules[0].type_name, 6, "DDR4");
        snprintf(spd_modules[0].part_number, 31, "M378A1K43CB2-CTD");
        spd_modules[0].speed = 2666;
        spd_modules[0].ecc = 1;
        spd_modules[2] = {};
        spd_modules[2].present = 1;
        spd_modules[2].slot = 2;
        spd_modules[2].jedec_id = 0x1F7E;   // not in the maker list
        spd_modules[2].size_mb = 4096;
        snprintf(spd_modules[2].type_name, 6, "DDR4");
        spd_modules[2].speed = 2400;
        spd_modules[2].bad_crc = 1;
        completed_passes = 3;
    }

    std::string compose() {
        static char buffer[report_buffer_size + 64];
        memset(buffer, 0x7E, sizeof buffer);
        uint32_t n = report_compose(buffer);
        EXPECT_LE(n, report_text_max);
        EXPECT_EQ(buffer[n], 0);
        for (size_t i = report_buffer_size; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], 0x7E) << "overrun at " << i;
        return std::string(buffer, n);
    }
};

std::string golden_path(const std::string& name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../fixtures/report_" + name + ".txt";
}

// Lines end "\r\n" in the report; the golden files hold "\n", and
// "xxxxxxx" for the source revision.
void expect_golden(std::string report, const std::string& name) {
    const size_t rev = report.find(std::string(".") + log_source_revision + "\r\n");
    if (rev != std::string::npos) report.replace(rev + 1, std::string(log_source_revision).size(), "xxxxxxx");
    std::string lf;
    for (size_t i = 0; i < report.size(); i++) {
        if (report[i] == '\r' && i + 1 < report.size() && report[i + 1] == '\n') continue;
        if (report[i] == '\n') { ASSERT_TRUE(i > 0 && report[i - 1] == '\r') << "bare LF at " << i; }
        lf += report[i];
    }
    if (getenv("DRVK_UPDATE_GOLDEN")) {
        std::ofstream(golden_path(name), std::ios::binary) << lf;
        return;
    }
    std::ifstream f(golden_path(name), std::ios::binary);
    ASSERT_TRUE(f) << golden_path(name);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(lf, ss.str()) << name;
}

TEST_F(Report, HealthyRun) {
    healthy_machine();
    test_table[7].enabled = 0;   // a disabled test has no line
    str_copy(boot_options, "log=ttyS0 maxpasses=3 testlist=0,2-6,8-10", boot_options_size);
    num_active = 4;
    cpus_found = 8;
    cpu_seq_mode = cpu_seq_rr;
    lower_limit = 0x1000;   // from 16 MB on
    expect_golden(compose(), "healthy");
}

TEST_F(Report, FailedRun) {
    healthy_machine();
    imc_timings = {"DDR5", 0x3000, 4800, 40, 0, 39, 39, 77};
    test_table[4].errors = 12;
    test_table[6].errors = 3;
    errors_total = 0x100000000ull + 15;   // the line shows the low 32 bits, the verdict all 64
    corrected_ecc_total = 2;
    ecc_polling_active = true;
    // The first failing words, as the screen's list shows them.
    error_samples[0] = {0x2400, 0x7A8, 0x00000000, 0x00000400, 4, 0};
    error_samples[1] = {0x12345F, 0x4, 0xFFFFFFFF, 0xFFFF7FFF, 6, 2};
    error_sample_count = 2;
    // The lowest and highest failing addresses, one of them past 4 GB.
    error_stats.low_page = 0x2400;
    error_stats.low_offset = 0x7A8;
    error_stats.high_page = 0x12345F;
    error_stats.high_offset = 0x4;
    expect_golden(compose(), "failed");
}

// Memory the run could not map: said in the report, and the verdict is not
// a clean pass; errors still make it a failure.
TEST_F(Report, UntestedMemoryMakesThePassPartial) {
    healthy_machine();
    last_pass_untested_pages = 0x40000 + 1;   // 1 GB and a page
    std::string text = compose();
    EXPECT_NE(text.find("ECC Errors: not monitored\r\n1025 MB not tested (no mapping)\r\n\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Final Result: PASS (partial) (running for"), std::string::npos) << text;
    errors_total = 1;
    text = compose();
    EXPECT_NE(text.find("Final Result: FAIL"), std::string::npos) << text;
    EXPECT_NE(text.find("1025 MB not tested (no mapping)"), std::string::npos) << text;
}

// One flip in bit fade, re-tested and never seen again: the diagnosis
// section after the per-test results, and "intermittent" in the verdict.
TEST_F(Report, DiagnosisOfAnIntermittentFailure) {
    healthy_machine();
    test_table[10].errors = 1;
    errors_total = 1;
    fault_record_add(false, 0x6000, 0x5A4, 0xFFFFFFFF, 0xFFFFDFFF, 10, 0, 1);
    ASSERT_EQ(confirm_page_count, 1);
    confirm_pages[0].state = confirm_done;
    confirm_pages[0].rounds = 9;
    confirm_pages[0].reproduced = 0;
    expect_golden(compose(), "intermittent");
}

TEST_F(Report, NoSpdDataAndTimingsFromTheSummary) {
    healthy_machine();
    for (spd_module& m : spd_modules) m = {};
    imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
    spd_summary = {2666, 19, 0, 19, 19, 43, "DDR4"};
    expect_golden(compose(), "no_spd");
}

// A settings change restarted the run after it had found failures: the
// earlier run keeps its section (its tests, passes, errors and failing
// words), and the boot fails although the new run found nothing.
TEST_F(Report, FailuresOfARunEndedByARestartStay) {
    healthy_machine();
    completed_passes = 1;
    for (test_entry& t : test_table) t.enabled = 0;
    test_table[4].enabled = 1;
    test_table[5].enabled = 1;
    test_table[6].enabled = 1;
    test_table[9].enabled = 1;
    run_record_begin();
    completed_passes = 2;
    errors_total = 7;
    test_table[5].errors = 7;
    error_samples[0] = {0x3000, 0x10, 0x5A5A5A5A, 0x5A5A5A5B, 5, 1};
    error_sample_count = 1;
    EXPECT_EQ(run_record_close(), 7u);
    // The new run: its own tests, nothing found yet.
    EXPECT_EQ(errors_total, 0u);
    EXPECT_EQ(error_sample_count, 0);
    for (test_entry& t : test_table) t.enabled = 0;
    test_table[8].enabled = 1;
    run_record_begin();
    completed_passes = 3;
    EXPECT_EQ(boot_errors_total(), 7u);
    expect_golden(compose(), "restart");
}

TEST_F(Report, NoClockNoIdentityAndNoPassYet) {
    sim::cmos_set_time(0x02, 20, 26, 0, 13, 18, 45, 7);   // month 0
    spd_summary = {133, 3, 0, 3, 3, 8, "SDRAM"};
    test_table[2].errors = 5;   // errors before the first pass: still in progress
    errors_total = 5;
    expect_golden(compose(), "no_clock");
}

TEST_F(Report, ALongReportIsCutAt8191Characters) {
    healthy_machine();
    // One field longer than the whole buffer.
    static char huge[10000];
    memset(huge, 'V', sizeof huge - 1);
    cpu_name = huge;
    std::string r = compose();
    EXPECT_EQ(r.size(), report_text_max);
    std::string head = std::string("Dravikscan v9.10 Report\r\n=======================\r\n\r\nRevision: 9.10.") +
                       log_source_revision + "\r\nDate: 2026-12-13 18:45:07\r\n\r\nCPU: ";
    ASSERT_EQ(r.substr(0, head.size()), head);
    EXPECT_EQ(r.find_first_not_of('V', head.size()), std::string::npos);
    // A cut in the middle of a line, the rest of the report dropped.
    static char part[8000];
    memset(part, 'P', sizeof part - 1);
    cpu_name = part;
    r = compose();
    EXPECT_EQ(r.size(), report_text_max);
    expect_golden(r.substr(r.size() - 300), "cut_tail");
}

// ---------------------------------------------------------------------------
// The HTML page.

// Checks that a page is well-formed XML after its DOCTYPE: every tag
// closed in order, attributes quoted, only the XML entities, one root.
// Counts the elements by name and collects the text outside <style>.
struct xml_check {
    std::string error;
    std::map<std::string, int> elements;
    std::vector<std::string> texts;
};

std::string unescape(const std::string& s, std::string* error) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        static const std::pair<const char*, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (auto& [name, c] : entities)
            if (s.compare(i, strlen(name), name) == 0) {
                out += c;
                i += strlen(name) - 1;
                known = true;
                break;
            }
        if (!known && error->empty()) *error = "unknown entity at " + s.substr(i, 10);
    }
    return out;
}

xml_check check_xml(const std::string& page) {
    xml_check r;
    size_t at = 0;
    const std::string doctype = "<!DOCTYPE html>";
    if (page.compare(0, doctype.size(), doctype) != 0) r.error = "no DOCTYPE";
    at = doctype.size();
    std::vector<std::string> open;
    int roots = 0;
    while (at < page.size() && r.error.empty()) {
        size_t lt = page.find('<', at);
        std::string text = page.substr(at, lt == std::string::npos ? std::string::npos : lt - at);
        if (open.empty() && text.find_first_not_of(" \n") != std::string::npos) r.error = "text outside the root";
        if (!open.empty() && open.back() != "style") {
            std::string t = unescape(text, &r.error);
            if (t.find_first_not_of(" \n") != std::string::npos) r.texts.push_back(t);
        }
        if (lt == std::string::npos) break;
        size_t gt = page.find('>', lt);
        if (gt == std::string::npos) {
            r.error = "unclosed tag";
            break;
        }
        std::string tag = page.substr(lt + 1, gt - lt - 1);
        at = gt + 1;
        if (tag.empty()) {
            r.error = "empty tag";
        } else if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1)) r.error = "</" + tag.substr(1) + "> closes nothing open";
            else open.pop_back();
        } else {
            bool self_closing = tag.back() == '/';
            if (self_closing) tag.pop_back();
            static const std::regex element(R"(([a-z][a-z0-9]*)((?:\s+[A-Za-z:-]+="[^"<]*")*)\s*)");
            std::smatch m;
            if (!std::regex_match(tag, m, element)) {
                r.error = "malformed tag <" + tag + ">";
                break;
            }
            unescape(m[2].str(), &r.error);
            r.elements[m[1].str()]++;
            if (open.empty()) roots++;
            if (!self_closing) open.push_back(m[1].str());
        }
    }
    if (r.error.empty() && !open.empty()) r.error = "<" + open.back() + "> never closed";
    if (r.error.empty() && roots != 1) r.error = "more than one root";
    return r;
}

std::string collapse(const std::string& s) {
    std::string out;
    for (char c : s) {
        bool blank = c == ' ' || c == '\n' || c == '\r';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // The padding of a name before its "]" is the text file's column.
    for (size_t at; (at = out.find(" ]")) != std::string::npos;) out.erase(at, 1);
    return out;
}

// Every (label, number) pair a regex finds, in order.
std::vector<std::pair<std::string, std::string>> pairs(const std::string& s, const std::string& pattern) {
    std::vector<std::pair<std::string, std::string>> out;
    std::regex re(pattern);
    for (std::sregex_iterator i(s.begin(), s.end(), re), end; i != end; ++i) out.push_back({(*i)[1], (*i)[2]});
    return out;
}

class Page : public Report {
protected:
    std::string page(const std::string& text, uint32_t size = html_buffer_size) {
        std::vector<char> out(size + 16, 0x7E);
        uint32_t n = html_compose(out.data(), size, text.data(), uint32_t(text.size()), report_map());
        EXPECT_LT(n, size);
        EXPECT_EQ(out[n], 0);
        for (size_t i = size; i < out.size(); i++) EXPECT_EQ(out[i], 0x7E) << "overrun at " << i;
        std::string html(out.data(), n);
        // For a look in a browser: DRVK_HTML_OUT=dir writes each page there.
        if (const char* dir = getenv("DRVK_HTML_OUT")) {
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            std::ofstream(std::string(dir) + "/" + name + ".htm", std::ios::binary) << html;
        }
        return html;
    }

    // A run whose data bit 35 failed at words in six places, in tests 4
    // and 6 over two passes.
    void data_bit_run() {
        healthy_machine();
        upper_limit = 0x4000;   // 64 MB: rows of 4 MB
        phys_segment_count = 0;
        const uint64_t words[] = {0x1000004, 0x3200C4, 0x13A0014, 0x2410FFC, 0x25000AC, 0x3F00104};
        for (int i = 0; i < 6; i++) {
            int test = i % 2 == 0 ? 4 : 6;
            pass_counter = i < 4 ? 0 : 1;
            fault_record_add(false, uint32_t(words[i] >> 12), uint32_t(words[i] & 0xFFF), 0, 8, test, pass_counter, 0);
            test_table[test].errors++;
            pass_errors[pass_counter]++;
            errors_total++;
        }
        pass_counter = 2;
        completed_passes = 2;
    }
};

// The page says what the text report says: the same verdict, the same
// counts per test and per pass, the same totals, one SVG, and no text that
// the report does not have.
TEST_F(Page, AFailingRunRepeatsTheTextReportWithTheMap) {
    data_bit_run();
    std::string text = compose();
    ASSERT_NE(text.find("Errors per pass:\r\n  Pass 1: 4\r\n  Pass 2: 2\r\n  Pass 3: 0\r\n"), std::string::npos)
        << text;
    ASSERT_NE(text.find("Error map (6 failing words; 4 MB per row;"), std::string::npos) << text;
    std::string html = page(text);
    xml_check x = check_xml(html);
    ASSERT_EQ(x.error, "") << html;
    EXPECT_EQ(x.elements["svg"], 1);
    EXPECT_EQ(x.elements["html"], 1);
    EXPECT_EQ(x.elements["script"], 0);
    EXPECT_EQ(x.elements["path"], 1);   // few words in every cell: one colour
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_EQ(html.find("href="), std::string::npos);

    auto text_tests = pairs(text, R"(Test (\d\d): \[[^\]]*\] *Errors: (\d+))");
    auto page_tests = pairs(html, R"(<th>Test (\d\d): [^<]*</th><td class="n">(\d+)</td>)");
    EXPECT_EQ(text_tests.size(), 10u);   // the tests enabled by default
    EXPECT_EQ(page_tests, text_tests);
    auto text_passes = pairs(text, R"(  Pass (\d+): (\d+))");
    EXPECT_EQ(pairs(html, R"(<th>Pass (\d+)</th><td class="n">(\d+)</td>)"), text_passes);
    EXPECT_EQ(text_passes.size(), 3u);
    auto totals = pairs(text, R"(\n(Errors|ECC Errors|Passes completed): (\d+|not monitored))");
    EXPECT_EQ(pairs(html, R"(<th>(Errors|ECC Errors|Passes completed)</th><td>(\d+|not monitored)</td>)"), totals);
    EXPECT_EQ(totals.size(), 3u);

    // The verdict and the diagnosis lead the page.
    size_t verdict = html.find("<p class=\"verdict fail\">Final Result: FAIL (running for 01:02:05)</p>");
    EXPECT_NE(verdict, std::string::npos);
    EXPECT_LT(verdict, html.find("<h2>Diagnosis</h2>"));
    EXPECT_LT(html.find("<li>one data bit: 100% of errors, bit 35 lane 4</li>"), html.find("<svg"));

    // The map: a stroke at bit 35 (lane 4) in the rows of the six words.
    auto strokes = pairs(html, R"(M(\d+) (\d+)h8)");
    std::vector<std::pair<std::string, std::string>> expect;
    for (int row : {0, 4, 9, 15}) expect.push_back({"352", std::to_string(16 + row * 12 + 6)});
    EXPECT_EQ(strokes, expect) << "rows 0 (two words), 4, 9 (two words) and 15";

    std::string report = collapse(text);
    for (const std::string& t : x.texts) {
        std::string c = collapse(t);
        if (c == "Error map") continue;   // the heading of the picture
        EXPECT_NE(report.find(c), std::string::npos) << "only in the page: " << c;
    }
}

TEST_F(Page, AHealthyRunHasAnEmptyMapAndAPassingVerdict) {
    healthy_machine();
    std::string text = compose();
    std::string html = page(text);
    xml_check x = check_xml(html);
    ASSERT_EQ(x.error, "") << html;
    EXPECT_EQ(x.elements["svg"], 1);
    EXPECT_EQ(x.elements["path"], 0);
    EXPECT_NE(html.find("<p class=\"verdict pass\">Final Result: PASS (running for 01:02:05)</p>"), std::string::npos);
    EXPECT_NE(html.find("<p>No failing words recorded.</p>"), std::string::npos);
    // Everything the text has is on the page, in its sections.
    for (const char* fact : {"<th>CPU</th><td>Test CPU @ 3.00GHz</td>", "<th>Motherboard</th><td>Board Maker X-1000</td>",
                             "<h2>Memory SPD Information</h2>", "<li>Slot 2: 4096 MB DDR4-2400 [BAD CRC] - Unknown (0x1f7e)</li>",
                             "<th>Date</th><td>2026-12-13 18:45:07</td>"})
        EXPECT_NE(html.find(fact), std::string::npos) << fact;
    std::string report = collapse(text);
    for (const std::string& t : x.texts) {
        std::string c = collapse(t);
        // The picture's own heading and axis.
        if (c == "Error map" || c == "No failing words recorded." || std::regex_match(c, std::regex("lane [0-7]")))
            continue;
        EXPECT_NE(report.find(c), std::string::npos) << "only in the page: " << c;
    }
}

// Text that needs escaping stays text, and a page without room for all of
// the report keeps its first sections whole and says so.
TEST_F(Page, EscapedTextAndAPageCutShort) {
    data_bit_run();
    cpu_name = "<b>\"Fast\" & co</b>";
    std::string text = compose();
    std::string html = page(text);
    xml_check x = check_xml(html);
    ASSERT_EQ(x.error, "") << html;
    EXPECT_NE(html.find("<td>&lt;b&gt;&quot;Fast&quot; &amp; co&lt;/b&gt;</td>"), std::string::npos);
    for (uint32_t size : {2500u, 4000u, uint32_t(html.size()) - 100}) {
        SCOPED_TRACE(size);
        std::string cut = page(text, size);
        xml_check c = check_xml(cut);
        ASSERT_EQ(c.error, "") << cut;
        EXPECT_LT(cut.size(), size_t(size));
        EXPECT_NE(cut.find("Final Result: FAIL"), std::string::npos);
        EXPECT_NE(cut.find("<p class=\"cut\">The page ends here for want of room; the text report has the rest.</p>"),
                  std::string::npos);
    }
    // More sections than the page's tables hold: said too.
    std::string many = "Title\r\n=====\r\n";
    for (int i = 0; i < 200; i++) many += "\r\nL" + std::to_string(i) + "\r\n";
    static char out[html_buffer_size];
    uint32_t n = html_compose(out, sizeof out, many.data(), uint32_t(many.size()), nullptr);
    std::string tail(out, n);
    EXPECT_EQ(check_xml(tail).error, "");
    EXPECT_NE(tail.find("<td colspan=\"2\">L127</td>"), std::string::npos);
    EXPECT_EQ(tail.find("L128"), std::string::npos);
    EXPECT_NE(tail.find("The page ends here for want of room"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The whole save.

std::string row_text(int row, int col0, int col1) {
    std::string s;
    for (int c = col0; c <= col1; c++) s += shadow_screen[row][c].ch ? char(shadow_screen[row][c].ch) : ' ';
    size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') + 1 - first);
}

class Save : public Report {
protected:
    void SetUp() override {
        Report::SetUp();
        // 1 MB of RAM; the low heap hands out pages 16 to 255.
        sim::ram_range ram = {0, 1 << 20};
        ASSERT_TRUE(sim::physmem_create(&ram, 1));
        phys_segment_list[0] = {16, 256};
        phys_segment_count = 1;
        page_heaps[low_heap] = {0, 16, 256};
        page_heaps[high_heap] = {-1, 0, 0};
        low_heap_reserved = false;
        ops = simdrive::make_ops();
        ASSERT_TRUE(disk::make(image, 16, 512, 4, 16 * 1024, disk::layout::mbr, 0x0E));
        drive.backing = &image.device;
        drive.capacity10_last = image.blocks() - 1;
        simdrive::plug(&drive, &ops);
    }

    std::string message() { return row_text(save_message_row, 21, 58); }

public:
    simdrive::drive drive;
    usb_hc_ops ops;
    disk::image image;
};

TEST_F(Save, TwoSavesWriteTwoFilesAndGiveEveryPageBack) {
    ASSERT_TRUE(image.put_file("NOTES.TXT", "the owner's notes"));
    healthy_machine();
    start_tsc = 0;   // a fixed running time, so the text can be composed again
    uint32_t mark = heap_save_point(low_heap);
    uint64_t t0 = platform::rdtsc();
    save_report();
    EXPECT_EQ(message(), "Saved DRVKX_01.TXT successfully.");
    EXPECT_GE(platform::rdtsc() - t0, 2 * khz * 1000) << "the message stays two seconds";
    EXPECT_EQ(heap_save_point(low_heap), mark);
    save_report();
    EXPECT_EQ(message(), "Saved DRVKX_02.TXT successfully.");
    EXPECT_EQ(heap_save_point(low_heap), mark);

    std::string text, fsck, html;
    ASSERT_TRUE(image.read_file("DRVKX_02.TXT", &text));
    EXPECT_EQ(text, compose());
    EXPECT_NE(text.find("Final Result: PASS"), std::string::npos);
    // Each text report has its page beside it, drawn from the same text.
    static char expect_page[html_buffer_size];
    html_compose(expect_page, sizeof expect_page, text.data(), uint32_t(text.size()), report_map());
    ASSERT_TRUE(image.read_file("DRVKX_02.HTM", &html));
    EXPECT_EQ(html, expect_page);
    EXPECT_TRUE(image.read_file("DRVKX_01.HTM", &html));
    ASSERT_TRUE(image.read_file("NOTES.TXT", &text));
    EXPECT_EQ(text, "the owner's notes");
    EXPECT_TRUE(image.fsck_clean(&fsck)) << fsck;
}

// Each way a save can end, with the user's line, the log's word and the
// volume afterwards: a refusal writes nothing, a failure leaves it clean.
TEST_F(Save, EachFailureEndsWithItsMessageAndTheHeapGivenBack) {
    struct fail_case {
        const char* what;
        void (*arrange)(Save*);
        const char* message;
        const char* reason;
        bool saved = false;
        bool writes = true;              // false: nothing may reach the stick
        const char* partition_line = "";
    };
    // The file system's FAT16 layout (mkfs.fat, 4 sectors a cluster).
    static auto fs = [](Save* t) { return t->image.fs; };
    static auto root = [](Save* t) {
        const uint8_t* b = t->image.fs;
        return t->image.fs + (size_t(b[0x0E] | b[0x0F] << 8) + 2 * size_t(b[0x16] | b[0x17] << 8)) * 512;
    };
    const fail_case cases[] = {
        {"no drive", [](Save*) { usb_storage_clear(); }, "No USB drive found.", "no_drive"},
        {"unplugged", [](Save* t) { t->drive.gone = true; }, "No USB drive found.", "no_drive"},
        {"never ready", [](Save* t) { t->drive.not_ready = 1000; }, "USB drive init failed.", "init_failed"},
        {"not FAT", [](Save* t) { t->image.header[0x1BE + 4] = 0x83; }, "No FAT32 filesystem found.", "not_fat",
         false, false},
        {"exFAT",
         [](Save* t) {
             t->image.header[0x1BE + 4] = 0x07;
             memcpy(fs(t) + 3, "EXFAT   ", 8);
         },
         "exFAT/NTFS stick: format it FAT32", "not_fat", false, false},
        {"dirty", [](Save* t) { fs(t)[0x25] |= 1; }, "Stick needs a check (fsck) first", "dirty", false, false},
        {"full",
         [](Save* t) {
             uint8_t* fat = fs(t) + 512 * size_t(fs(t)[0x0E]);
             uint32_t fat_bytes = 512 * uint32_t(fs(t)[0x16] | fs(t)[0x17] << 8);
             for (int copy = 0; copy < 2; copy++)
                 for (uint32_t i = 4; i < fat_bytes; i += 2)
                     if (fat[copy * fat_bytes + i] == 0 && fat[copy * fat_bytes + i + 1] == 0)
                         fat[copy * fat_bytes + i] = 0xF7, fat[copy * fat_bytes + i + 1] = 0xFF;
         },
         "Stick is full", "full", false, false},
        {"root directory full",
         [](Save* t) {
             for (int i = 0; i < 512; i++) memcpy(root(t) + 32 * i, "FILLER     ", 11);
         },
         "Root directory is full", "root_full", false, false},
        {"writes fail", [](Save* t) { t->image.fail_at = 1; t->image.vanish = true; }, "Write failed!",
         "write_error"},
        // The transport's retry takes the block again.
        {"a write fails once", [](Save* t) { t->image.fail_at = 3; }, "Saved DRVKX_01.TXT successfully.", nullptr,
         true},
        {"drive vanishes mid-save",
         [](Save* t) {
             t->image.fail_at = 2;
             t->image.vanish = true;
         },
         "Write failed!", "write_error"},
        {"drive stops answering mid-save", [](Save* t) { t->drive.writes_until_gone = 1; }, "Stick did not answer",
         "no_answer"},
        {"drive too slow", [](Save* t) { t->drive.transfer_ticks = 1000 * khz; }, "Stick too slow: stopped at 30 s",
         "timeout"},
        // Not scanned, and no controller on the bus that a stick could be
        // on (this machine's drive sits behind no PCI function).
        {"nothing scanned and no controller to take over",
         [](Save*) {
             usb_scanned = false;
             low_heap_reserved = false;
         },
         "No USB controller for a stick", "no_usb", false, false},
        {"two FAT partitions",
         [](Save* t) {
             uint8_t* e = t->image.header.data() + 0x1BE + 16;
             e[4] = 0x0C;
             disk::put32(e + 8, 1);
             disk::put32(e + 12, 8);
         },
         "Saved DRVKX_01.TXT successfully.", nullptr, true, true, "(partition 1 of the stick)"},
        {"write-protected, MODE SENSE says so", [](Save* t) { t->drive.write_protect = true; },
         "Stick is write-protected", "write_protected", false, false},
        {"write-protected, found by the refused write",
         [](Save* t) {
             t->drive.write_protect = true;
             t->drive.wp_hidden = true;
         },
         "Stick is write-protected", "write_protected", false, false},
        // The directory sector takes the write, says so and keeps its old
        // bytes: the read-back finds no file, and what was written is taken back.
        {"the stick loses the directory write",
         [](Save* t) { t->image.lose_block = t->image.part_lba + (root(t) - t->image.fs) / 512; },
         "Read back wrong: not saved", "verify_failed"},
        {"a partition past the stick's end before the FAT one",
         [](Save* t) {
             uint8_t* e = t->image.header.data() + 0x1BE;
             memcpy(e + 16, e, 16);
             disk::put32(e + 8, uint32_t(t->image.blocks()) + 8);
         },
         "Saved DRVKX_01.TXT successfully.", nullptr, true, true, "(partition 2; 1 is past the end)"},
    };
    std::vector<uint8_t> fs_copy(image.fs, image.fs + image.fs_bytes);
    std::vector<uint8_t> header_copy = image.header;
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.what);
        simdrive::plug(&drive, &ops);
        drive.stage = 0;
        image.undo();
        c.arrange(this);
        uint32_t mark = heap_save_point(low_heap);
        clear_region(save_message_row, 21, save_partition_row, 58);   // as the menu does after a save
        uint64_t t0 = platform::rdtsc();
        save_result r = save_report();
        uint64_t seconds = (platform::rdtsc() - t0) / (khz * 1000);
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(r.saved, c.saved);
        if (c.reason) { EXPECT_STREQ(r.reason, c.reason); }
        if (c.saved) { EXPECT_STREQ(r.file, "DRVKX_01.TXT"); }
        EXPECT_EQ(row_text(save_partition_row, 21, 58), c.partition_line);
        if (!c.writes) { EXPECT_TRUE(image.journal.empty()); }
        // The drive's part ends within its time bound (and the command under
        // way then); 2 s of message pause.
        EXPECT_LE(seconds, save_time_limit_s + 4 + 2);
        EXPECT_EQ(heap_save_point(low_heap), mark);
        drive = simdrive::drive{};
        drive.backing = &image.device;
        drive.capacity10_last = image.blocks() - 1;
        low_heap_reserved = false;
        if (c.writes) {
            // Rows that leave the file system as made: whatever was written
            // left it clean.
            std::string fsck, text;
            EXPECT_TRUE(image.fsck_clean(&fsck)) << fsck;
            EXPECT_EQ(image.read_file("DRVKX_01.TXT", &text), c.saved);
        }
        image.undo();
        memcpy(image.fs, fs_copy.data(), fs_copy.size());
        image.header = header_copy;
    }
}

// A drive that misbehaves on reads: short transfers, and passes with a
// residue. Neither may leave stale bytes in a sector the save writes back;
// the save goes through on the retries and leaves the volume clean. A drive
// that answers nothing after its third write costs three commands, no
// roll-back traffic.
TEST_F(Save, ShortReadsAndResiduesNeverReachTheStick) {
    ASSERT_TRUE(image.put_file("NOTES.TXT", std::string(3000, 'n')));
    image.commit();
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which == 0 ? "short reads" : "residue");
        simdrive::plug(&drive, &ops);
        (which == 0 ? drive.short_every : drive.residue_every) = 2;
        save_result r = save_report();
        EXPECT_TRUE(r.saved) << r.message;
        std::string fsck, text;
        EXPECT_TRUE(image.fsck_clean(&fsck)) << fsck;
        ASSERT_TRUE(image.read_file("NOTES.TXT", &text));
        EXPECT_EQ(text, std::string(3000, 'n'));
        ASSERT_TRUE(image.read_file("DRVKX_01.TXT", &text));
        EXPECT_EQ(text, compose());
        EXPECT_GT(drive.reads_seen, 4);
        image.undo();
        drive = simdrive::drive{};
        drive.backing = &image.device;
        drive.capacity10_last = image.blocks() - 1;
    }
    // Every read short: nothing is written at all.
    simdrive::plug(&drive, &ops);
    drive.short_every = 1;
    save_result r = save_report();
    EXPECT_FALSE(r.saved);
    EXPECT_TRUE(image.journal.empty());

    // Gone after three writes, each transfer to it taking 100 ms.
    drive = simdrive::drive{};
    drive.backing = &image.device;
    drive.capacity10_last = image.blocks() - 1;
    simdrive::plug(&drive, &ops);
    drive.writes_until_gone = 3;
    drive.transfer_ticks = khz * 100;
    save_result gone = save_report();
    EXPECT_STREQ(gone.reason, "no_answer");
    // Three writes went through; after that no command reached the drive
    // (the CBW of each of the three attempts failed, nothing followed).
    EXPECT_EQ(std::count(drive.opcodes.begin(), drive.opcodes.end(), 0x2A), 3);
    EXPECT_LE(image.journal.size(), 3u);
}

// Two sticks: the one known from start-up and one a rescan finds next,
// unless the rescan has been asked to leave the first alone and finds
// nothing else.
simdrive::drive* next_stick = nullptr;
int stick_rescans = 0;
bool rescan_finds_the_next_stick(usb_hc*) {
    stick_rescans++;
    if (usb_storage_passed_count == 0 || simdrive::current == next_stick) return false;
    simdrive::current = next_stick;
    usb_storage.found = true;
    usb_storage.hc_index = 0;
    usb_storage.bulk_in.endpoint = 1;
    usb_storage.bulk_out.endpoint = 2;
    usb_storage.location = 2;
    return true;
}

uint32_t serial_of(const disk::image& d, bool fat32) {
    const uint8_t* p = d.fs + (fat32 ? 0x43 : 0x27);
    return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// The sticks in turn: one that cannot take the report, or that is not the
// volume the program started from, is passed over with nothing written.
TEST_F(Save, StickAfterStickOnlyTheRightOneIsWritten) {
    ASSERT_TRUE(image.put_file("FIRST.TXT", "first stick's file"));
    disk::image other;
    ASSERT_TRUE(disk::make(other, 32, 512, 1, 40 * 1024, disk::layout::bare));
    ASSERT_TRUE(other.put_file("SECOND.TXT", "second stick's file"));
    simdrive::drive second;
    second.backing = &other.device;
    second.capacity10_last = other.blocks() - 1;
    next_stick = &second;
    ops.rescan_storage = rescan_finds_the_next_stick;
    const uint32_t first_serial = serial_of(image, false), second_serial = serial_of(other, true);
    ASSERT_NE(first_serial, second_serial);

    struct stick_case {
        const char* what;
        bool not_fat;              // the first stick holds no FAT volume
        bool given;
        uint32_t serial;
        const char* message;
        int written;               // 1 or 2: the stick with the report; 0: none
    };
    const stick_case cases[] = {
        {"first not FAT, no volume given", true, false, 0, "Saved DRVKX_01.TXT successfully.", 2},
        {"no volume given: the first usable", false, false, 0, "Saved DRVKX_01.TXT successfully.", 1},
        {"started from the second", false, true, second_serial, "Saved DRVKX_01.TXT successfully.", 2},
        {"started from the first", false, true, first_serial, "Saved DRVKX_01.TXT successfully.", 1},
        {"started from neither", false, true, 0x0BADF00D, "Not the stick it started from", 0},
    };
    std::vector<uint8_t> header_copy = image.header;
    for (const stick_case& c : cases) {
        SCOPED_TRACE(c.what);
        simdrive::plug(&drive, &ops);
        image.commit();
        other.commit();
        if (c.not_fat) image.header[0x1BE + 4] = 0x83;
        boot_volume_given = c.given;
        boot_volume_serial = c.serial;
        uint32_t mark = heap_save_point(low_heap);
        save_result r = save_report();
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(r.saved, c.written != 0);
        if (c.written == 0) { EXPECT_STREQ(r.reason, "not_boot_stick"); }
        // Only the stick meant was written, and nothing else on it.
        EXPECT_EQ(image.journal.empty(), c.written != 1);
        EXPECT_EQ(other.journal.empty(), c.written != 2);
        std::string text, fsck;
        image.header = header_copy;
        EXPECT_EQ(image.read_file("DRVKX_01.TXT", &text), c.written == 1);
        EXPECT_EQ(other.read_file("DRVKX_01.TXT", &text), c.written == 2);
        EXPECT_TRUE(image.fsck_clean(&fsck)) << fsck;
        EXPECT_TRUE(other.fsck_clean(&fsck)) << fsck;
        msd_forget();
        EXPECT_EQ(heap_save_point(low_heap), mark);
        image.undo();
        other.undo();
        second.stage = 0;
        drive.stage = 0;
    }
    boot_volume_given = false;
    boot_volume_serial = 0;
    usb_storage_pass_clear();
}

// A drive that never gets ready on a controller that can rescan: the
// controller is asked once to find it again, then the save gives up.
int rescans = 0;
bool rescan_finds_the_drive(usb_hc*) {
    rescans++;
    usb_storage.found = true;
    usb_storage.hc_index = 0;
    usb_storage.bulk_in.endpoint = 1;
    usb_storage.bulk_out.endpoint = 2;
    return true;
}

TEST_F(Save, AnInitFailureIsRetriedOnceAfterARescan) {
    ops.rescan_storage = rescan_finds_the_drive;
    rescans = 0;
    drive.not_ready = 1000;
    uint32_t mark = heap_save_point(low_heap);
    save_report();
    EXPECT_EQ(message(), "USB drive init failed.");
    EXPECT_EQ(rescans, 1);
    // The rescanned drive stays known, and the next save reaches it.
    drive.not_ready = 0;
    save_report();
    EXPECT_EQ(message(), "Saved DRVKX_01.TXT successfully.");
    EXPECT_EQ(rescans, 1);
    msd_forget();
    EXPECT_EQ(heap_save_point(low_heap), mark);
}


// The page is the second file: when it cannot be written the text report
// stays as written and the user is told; a number whose page alone is on
// the stick (its text report deleted) is not used again.
TEST_F(Save, ThePageFailsAloneAndItsNumberIsNeverShared) {
    healthy_machine();
    start_tsc = 0;   // a fixed running time, so the text can be composed again
    // Room for the text report's one cluster and no more.
    std::vector<uint8_t> as_made(image.fs, image.fs + image.fs_bytes);
    uint8_t* b = image.fs;
    uint8_t* fat = b + 512 * size_t(b[0x0E]);
    uint32_t fat_bytes = 512 * uint32_t(b[0x16] | b[0x17] << 8);
    bool left_one = false;
    for (uint32_t i = 4; i < fat_bytes; i += 2) {
        if (fat[i] != 0 || fat[i + 1] != 0) continue;
        if (!left_one) {
            left_one = true;
            continue;
        }
        for (int copy = 0; copy < 2; copy++) fat[copy * fat_bytes + i] = 0xF7, fat[copy * fat_bytes + i + 1] = 0xFF;
    }
    std::vector<uint8_t> full_but_one(image.fs, image.fs + image.fs_bytes);
    save_result r = save_report();
    EXPECT_TRUE(r.saved);
    EXPECT_STREQ(r.file, "DRVKX_01.TXT");
    EXPECT_STREQ(r.page_reason, "full");
    EXPECT_STREQ(r.page_file, "DRVKX_01.HTM");
    EXPECT_EQ(message(), "Saved DRVKX_01.TXT; .HTM failed");
    std::string text, fsck;
    ASSERT_TRUE(image.read_file("DRVKX_01.TXT", &text));
    EXPECT_EQ(text, compose());
    EXPECT_FALSE(image.read_file("DRVKX_01.HTM", &text));
    EXPECT_TRUE(image.fsck_clean(&fsck)) << fsck;

    image.undo();
    memcpy(image.fs, as_made.data(), as_made.size());   // the volume as made again
    ASSERT_TRUE(image.put_file("DRVKX_01.HTM", "an earlier page"));
    r = save_report();
    EXPECT_STREQ(r.file, "DRVKX_02.TXT");
    EXPECT_EQ(r.page_reason, nullptr);
    ASSERT_TRUE(image.read_file("DRVKX_01.HTM", &text));
    EXPECT_EQ(text, "an earlier page");
    EXPECT_TRUE(image.read_file("DRVKX_02.HTM", &text));
    EXPECT_TRUE(image.fsck_clean(&fsck)) << fsck;

    // The unattended save logs the text report as saved and the page apart.
    image.undo();
    memcpy(image.fs, full_but_one.data(), full_but_one.size());
    static std::string sent;
    sent.clear();
    sim::register_ports(
        0x3F8, 8, [](void*, uint16_t port, int) -> uint32_t { return port == 0x3F8 + 5 ? 0x60 : 0; },
        [](void*, uint16_t port, uint32_t value, int) {
            if (port == 0x3F8) sent += char(value);
        },
        &sent);
    serial_base_addr = 0x3F8;
    log_enabled = true;
    uart_init();
    sent.clear();
    log_run_active = true;
    autosave_run();
    log_enabled = false;
    log_run_active = false;
    serial_console.enabled = false;
    sim::unregister_ports(&sent);
    EXPECT_NE(sent.find(" ev=saved file=DRVKX_01.TXT\r\nDVLOG ts="), std::string::npos) << sent;
    EXPECT_NE(sent.find(" ev=save_failed reason=full file=DRVKX_01.HTM\r\n"), std::string::npos) << sent;
    EXPECT_TRUE(image.fsck_clean(&fsck)) << fsck;
}

}  // namespace
