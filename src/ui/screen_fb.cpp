// Frame-buffer back ends (drawn with the 8x16 font).
#include "ui/screen.h"

// Each of the four back ends only stores the character and attribute in shadow_screen at the given
// row and column, drawing nothing else, so callers must keep both inside that array.
void fb8_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    shadow_screen[row][col] = {character, attribute};
}
void fb16_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    shadow_screen[row][col] = {character, attribute};
}
void fb24_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    shadow_screen[row][col] = {character, attribute};
}
void fb32_put_cell(int row, int col, uint8_t character, uint8_t attribute) {
    shadow_screen[row][col] = {character, attribute};
}
