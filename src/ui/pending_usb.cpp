// Placeholders for the USB host stack: no controllers, no keyboards, no drive.
#include "ui/usb_keyboard.h"

__attribute__((weak)) void usb_scan(bool) {}
__attribute__((weak)) uint8_t usb_poll_key() { return 0; }
__attribute__((weak)) const char* usb_drive_product() { return ""; }
__attribute__((weak)) bool usb_controllers_in_use() { return false; }
