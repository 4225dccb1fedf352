// The attribute that has the compiler check a printf-like routine's format
// against its arguments. MinGW's run time formats as C99 does (its ANSI
// stdio, which libstdc++ selects), and GCC names that format gnu_printf there.
#pragma once

#if defined(__MINGW_PRINTF_FORMAT)
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(__MINGW_PRINTF_FORMAT, formatIndex, firstArgument)))
#elif defined(__GNUC__)
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define PLATFORM_PRINTF_FORMAT(formatIndex, firstArgument)
#endif
