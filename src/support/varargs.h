// Variable argument lists without <cstdarg>: the compiler's own builtins, the
// same on the host and in the freestanding image.
#pragma once

using va_list_t = __builtin_va_list;
#define drvk_va_start(ap, last) __builtin_va_start(ap, last)
#define drvk_va_arg(ap, type) __builtin_va_arg(ap, type)
#define drvk_va_end(ap) __builtin_va_end(ap)
#define drvk_va_copy(dst, src) __builtin_va_copy(dst, src)
