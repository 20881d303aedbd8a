// placeholder while building
#include "hw/imc.h"
imc_timings_record imc_timings = {"UNDEF", 0, 0, 0, 0, 0, 0, 0};
bool ecc_polling_active = false;
void imc_poll_ecc() {}
void imc_read_timings() {}
