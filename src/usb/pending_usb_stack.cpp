// Stand-ins for the USB host stack's state until the controller drivers and
// enumeration are in: no controller started, no drive known. The real
// definitions replace these (delete this file then).
#include "support/string.h"
#include "usb/usb.h"

__attribute__((weak)) usb_hc usb_hcs[usb_max_controllers] = {};
__attribute__((weak)) uint32_t usb_hc_count = 0;
__attribute__((weak)) const usb_hc_ops* usb_external_ops = nullptr;
__attribute__((weak)) usb_storage_state usb_storage = {false, -1, {}, {}, {}, 0, {}};

__attribute__((weak)) const usb_hc_ops* usb_ops(const usb_hc* hc) {
    return hc->driver == usb_driver_external ? usb_external_ops : nullptr;
}

__attribute__((weak)) void usb_storage_clear() {
    usb_storage.found = false;
    usb_storage.hc_index = -1;
    mem_set(&usb_storage.control, 0, sizeof usb_storage.control);
    mem_set(&usb_storage.bulk_in, 0, sizeof usb_storage.bulk_in);
    mem_set(&usb_storage.bulk_out, 0, sizeof usb_storage.bulk_out);
    usb_storage.product[0] = 0;
}
