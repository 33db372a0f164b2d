// Marks a function as taking a printf-style format so the compiler checks its
// callers. The Windows toolchain checks "printf" against the system C
// library's own dialect; the engine formats with the C99 one (%zu, %llu)
// everywhere (__USE_MINGW_ANSI_STDIO), so it asks for that dialect.
#pragma once

#if defined(__MINGW32__)
#define QUILLON_PRINTF_FORMAT(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define QUILLON_PRINTF_FORMAT(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#endif
