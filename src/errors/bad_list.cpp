#include "errors/errors.h"

constinit bad_list_record bad_list = {};

void bad_list_clear() { bad_list = {}; }
bool bad_list_add(uint32_t, uint32_t) { return false; }
void bad_list_redraw() {}
uint64_t bad_list_merge_cost(uint32_t, const bad_list_entry&, const bad_list_entry&) { return 0; }
bad_list_entry bad_list_merge(uint32_t, const bad_list_entry& e1, const bad_list_entry&) { return e1; }
