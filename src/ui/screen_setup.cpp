// Finding the display the firmware left behind.
#include "ui/screen.h"

void screen_setup() {}
