#include "ui/menu.h"

constinit bool has_smt_threads = false;
constinit int cpu_map_offset = 0;

void startup_prompt() {}
void settings_menu(bool) {}
uint32_t read_number(int, int, int, int) { return 0; }
void show_menu_message(int, const char*) {}
void show_prompt(int, const char*) {}
uint32_t recount_range_pages() { return 0; }
void draw_selection_ruler(int, int, int) {}
bool mark_second_threads() { return false; }
