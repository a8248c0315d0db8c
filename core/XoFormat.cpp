/*
 * A printf engine shared by wide (UTF-16) and narrow (UTF-8) output. The public functions copy the
 * argument list and call run, which parses one directive at a time into a Spec, reads the argument
 * that its length modifier asks for and sends the result to a Sink. Numbers go to snprintf with a
 * rebuilt directive; text is converted by TextWriter, which measures first so that padding can be
 * placed in front. The Sink goes on counting once the buffer is full, which is how the callers
 * learn the length of output that did not fit. Wide patterns pass through SwappedPattern before
 * run sees them.
 */
#include "core/XoFormat.h"

#include "core/XoString.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

namespace {

// Output sink: stores what fits in front of the terminator, counts everything.
template <class Out> struct Sink {
    Out* buf;
    long long room; // units that may be stored (size - 1)
    // Length of the whole output so far, stored or not. A value above room means that the text was
    // cut.
    long long n = 0;

    void put(Out u) {
        if (n < room) buf[n] = u;
        ++n;
    }
    // Adds count in one step and loops only over the part that lands in the buffer, so a width of
    // 2000000000 costs at most room stores.
    void fill(Out u, long long count) {
        for (long long i = n; i < room && i < n + count; ++i)
            buf[i] = u;
        n += count;
    }
    long long space() const { return n < room ? room - n : 0; }
    // Counts output that is not produced; nothing is stored from here on.
    void skip(long long count) {
        // Pulling room back to the current position puts the terminator right behind the text
        // stored so far, and keeps later output from landing behind a gap of unwritten units.
        if (n < room) room = n;
        n += count;
    }
};

// Directives whose output is known to pass this many units, and not to fit, are counted
// without being formatted.
constexpr long long kExactLimit = 1 << 20;

// Wraps the list so that helpers can take it by reference. Once a bare va_list has been passed to
// a function that reads from it, the caller may not go on reading its own.
struct Args {
    va_list ap;
};

// For text, w means wide just as l does; for integers it has no case of its own and falls to the
// int default.
enum class Len { none, hh, h, l, ll, L, z, j, t, I32, I64, I, w };

// One parsed directive. The -1 keeps an absent precision apart from an explicit 0, which gives
// different output for %f and %s.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = -1;     // -1: none
    int precision = -1; // -1: none
    Len len = Len::none;
};

template <class In> int readNumber(const In*& p) {
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Saturates instead of overflowing: v stops growing once it passes INT_MAX, and one last
        // step from INT_MAX still fits long long. The remaining digits are consumed all the same,
        // so p ends behind the number.
        if (v <= INT_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Narrow directive for snprintf: flags, width, precision, then the given tail.
void buildDirective(char* out, const Spec& s, bool withPrecision, const char* tail) {
    // The caller's array of 48 is enough: '%', five flags, ten width digits, a point with ten
    // precision digits, a tail of three letters and the terminator make 31.
    char* p = out;
    *p++ = '%';
    if (s.left) *p++ = '-';
    if (s.plus) *p++ = '+';
    if (s.space) *p++ = ' ';
    if (s.alt) *p++ = '#';
    if (s.zero) *p++ = '0';
    if (s.width >= 0) p += std::snprintf(p, 12, "%d", s.width);
    if (withPrecision && s.precision >= 0) p += std::snprintf(p, 13, ".%d", s.precision);
    while (*tail)
        *p++ = *tail++;
    *p = 0;
}

// Runs one snprintf directive (through call(buffer, size)) and stores its output.
// Output that cannot fit is only counted; the temporary buffer is bounded by the room.
template <class Out, class Call> bool emitPrinted(Sink<Out>& sink, long long atLeast, Call call) {
    // Without this exit a width of 2000000000 would make snprintf produce all the padding just to
    // have it counted. The length added is a lower bound, but already more than the space left.
    if (atLeast > kExactLimit && atLeast > sink.space()) {
        sink.skip(atLeast);
        return true;
    }
    char local[512];
    int r = call(local, sizeof local);
    // snprintf reports a failure as a negative result; run then stops and returns -1.
    if (r < 0) return false;
    const char* text = local;
    std::unique_ptr<char[]> big;
    long long take = r;
    // The first call cut the text at 511 characters but returned its full length. The second call
    // formats again into a heap buffer no larger than the space left: with 1023 units free, %700d
    // gives r = 700 and take = 700. Calling twice is possible because the lambda captured the
    // value and does not read the argument list.
    if (r >= static_cast<int>(sizeof local)) {
        take = sink.space() < r ? sink.space() : r;
        if (take > 0) {
            big.reset(new char[static_cast<size_t>(take) + 1]);
            call(big.get(), static_cast<size_t>(take) + 1);
            text = big.get();
        }
    }
    for (long long i = 0; i < take; ++i)
        sink.put(static_cast<Out>(static_cast<unsigned char>(text[i])));
    // Counts the characters that were not copied. take is below r only when the sink is full, so
    // the stored text has no hole.
    sink.n += r - take;
    return true;
}

// Integers shorter than int arrive promoted, so hh and h read an int and cut it down afterwards:
// 300 with hh gives 44, 70000 with h gives 4464. The type read must match what was passed, or the
// arguments behind it are misread.
long long signedArg(Args& a, Len len) {
    switch (len) {
    case Len::hh:
        return static_cast<signed char>(va_arg(a.ap, int));
    case Len::h:
        return static_cast<short>(va_arg(a.ap, int));
    case Len::l:
        return va_arg(a.ap, long);
    case Len::ll:
    case Len::L:
    case Len::I64:
        return va_arg(a.ap, long long);
    case Len::z:
        return va_arg(a.ap, std::make_signed_t<size_t>);
    case Len::j:
        return va_arg(a.ap, intmax_t);
    case Len::t:
    case Len::I:
        return va_arg(a.ap, ptrdiff_t);
    default:
        return va_arg(a.ap, int);
    }
}

// As signedArg, but the cut-down value widens without a sign: -1 with hh becomes 255, so %hhx
// prints ff and not sixteen digits.
unsigned long long unsignedArg(Args& a, Len len) {
    switch (len) {
    case Len::hh:
        return static_cast<unsigned char>(va_arg(a.ap, unsigned));
    case Len::h:
        return static_cast<unsigned short>(va_arg(a.ap, unsigned));
    case Len::l:
        return va_arg(a.ap, unsigned long);
    case Len::ll:
    case Len::L:
    case Len::I64:
        return va_arg(a.ap, unsigned long long);
    case Len::z:
    case Len::I:
        return va_arg(a.ap, size_t);
    case Len::j:
        return va_arg(a.ap, uintmax_t);
    case Len::t:
        return static_cast<unsigned long long>(va_arg(a.ap, ptrdiff_t));
    default:
        return va_arg(a.ap, unsigned);
    }
}

// Text of the other width: measured (output units, bounded by the precision), then
// padded and emitted.
template <class Out> struct TextWriter;

// Wide output.
template <> struct TextWriter<char16_t> {
    // Decodes without storing, because the padding needs output units and not bytes: "caf"
    // followed by the bytes C3 A9 is five bytes long but measures 4.
    static long long measureNarrow(const char* s, long long limit) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
        long long n = 0;
        for (; *p && n < limit; ++n)
            p += step(p);
        return n;
    }
    // count comes from measureNarrow, or is the length of the null text. Both methods walk with
    // decode, so this loop stops where the measuring did and does not look for the terminator
    // itself.
    static void writeNarrow(Sink<char16_t>& sink, const char* s, long long count) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
        for (long long i = 0; i < count; ++i) {
            char16_t u;
            int r = decode(p, &u);
            sink.put(u);
            p += r;
        }
    }
    static long long measureWide(const char16_t* s, long long limit) {
        long long n = 0;
        while (n < limit && s[n])
            ++n;
        return n;
    }
    static void writeWide(Sink<char16_t>& sink, const char16_t* s, long long count) {
        for (long long i = 0; i < count; ++i)
            sink.put(s[i]);
    }
    static long long unitSize(char16_t) { return 1; }
    static void writeUnit(Sink<char16_t>& sink, char16_t u) { sink.put(u); }
    static void writeByte(Sink<char16_t>& sink, unsigned char b) { sink.put(b); }

private:
    // Bytes available before the terminator, at most 3.
    static size_t avail(const unsigned char* p) { return !p[1] ? 1 : !p[2] ? 2 : 3; }
    static int decode(const unsigned char* p, char16_t* u) {
        // A result of 0 means an invalid sequence. Using up one byte then keeps both loops moving
        // and gives one U+FFFD for each bad byte: E2 82 at the end of a text yields two.
        int r = xoUtf8DecodeUnit(p, avail(p), u);
        if (r) return r;
        *u = 0xFFFD;
        return 1;
    }
    static int step(const unsigned char* p) {
        char16_t u;
        return decode(p, &u);
    }
};

// Narrow output.
template <> struct TextWriter<char> {
    static long long measureNarrow(const char* s, long long limit) {
        long long n = 0;
        while (n < limit && s[n])
            ++n;
        return n;
    }
    static void writeNarrow(Sink<char>& sink, const char* s, long long count) {
        for (long long i = 0; i < count; ++i)
            sink.put(s[i]);
    }
    // Whole units only: a unit whose bytes would pass the limit is left out.
    static long long measureWide(const char16_t* s, long long limit) {
        long long n = 0;
        for (; *s; ++s) {
            // With a limit of 4, "a" (1 byte) and a euro sign (3 bytes) fill it exactly; a second
            // euro sign would reach 7, so the result stays 4.
            int k = xoUtf8UnitSize(*s);
            if (n + k > limit) break;
            n += k;
        }
        return n;
    }
    static void writeWide(Sink<char>& sink, const char16_t* s, long long count) {
        char bytes[3];
        // n counts bytes while s moves by units. It meets count exactly because measureWide added
        // up whole units of the same text, which relies on xoUtf8EncodeUnit returning the size
        // that xoUtf8UnitSize gave.
        for (long long n = 0; n < count; ++s) {
            int k = xoUtf8EncodeUnit(*s, bytes);
            for (int i = 0; i < k; ++i)
                sink.put(bytes[i]);
            n += k;
        }
    }
    static long long unitSize(char16_t u) { return xoUtf8UnitSize(u); }
    static void writeUnit(Sink<char>& sink, char16_t u) {
        char bytes[3];
        int k = xoUtf8EncodeUnit(u, bytes);
        for (int i = 0; i < k; ++i)
            sink.put(bytes[i]);
    }
    static void writeByte(Sink<char>& sink, unsigned char b) { sink.put(static_cast<char>(b)); }
};

// An absent width is -1, which is below the length of any text, so nothing is added. The zero flag
// is not consulted: text is padded with spaces.
template <class Out> void padBefore(Sink<Out>& sink, const Spec& s, long long length) {
    if (!s.left && s.width > length) sink.fill(' ', s.width - length);
}
template <class Out> void padAfter(Sink<Out>& sink, const Spec& s, long long length) {
    if (s.left && s.width > length) sink.fill(' ', s.width - length);
}

template <class Out> void writeText(Sink<Out>& sink, const Spec& s, const void* arg, bool wide) {
    using W = TextWriter<Out>;
    // An absent precision becomes a limit that no text reaches, so the measuring ends at the
    // terminator.
    long long limit = s.precision >= 0 ? s.precision : LLONG_MAX;
    if (!arg) {
        // As the C library: "(null)" unless a precision below 6 asks for less.
        static const char nullText[] = "(null)";
        long long n = s.precision >= 0 && s.precision < 6 ? 0 : 6;
        padBefore(sink, s, n);
        W::writeNarrow(sink, nullText, n);
        padAfter(sink, s, n);
        return;
    }
    if (wide) {
        const char16_t* text = static_cast<const char16_t*>(arg);
        long long n = W::measureWide(text, limit);
        padBefore(sink, s, n);
        W::writeWide(sink, text, n);
        padAfter(sink, s, n);
    } else {
        const char* text = static_cast<const char*>(arg);
        long long n = W::measureNarrow(text, limit);
        padBefore(sink, s, n);
        W::writeNarrow(sink, text, n); // n counts output units
        padAfter(sink, s, n);
    }
}

template <class Out> void writeChar(Sink<Out>& sink, const Spec& s, Args& a, bool wide) {
    using W = TextWriter<Out>;
    if (wide) {
        // char16_t is promoted to int when it passes through the ellipsis, so int is the type to
        // read.
        char16_t u = static_cast<char16_t>(va_arg(a.ap, int));
        long long n = W::unitSize(u);
        padBefore(sink, s, n);
        W::writeUnit(sink, u);
        padAfter(sink, s, n);
    } else {
        // The byte takes one output unit. A zero byte is stored and counted like other values, so
        // the output can contain a 0 before its end.
        unsigned char b = static_cast<unsigned char>(va_arg(a.ap, int));
        padBefore(sink, s, 1);
        W::writeByte(sink, b);
        padAfter(sink, s, 1);
    }
}

// The engine. plainIsWide: whether %s and %c without a length modifier take wide
// arguments (the platform wide meaning) or narrow ones (the program's convention).
template <class Out>
long long run(Out* buffer, int size, const Out* pattern, Args& a, bool plainIsWide) {
    // One unit is kept back for the terminator: a size of 5 stores at most 4.
    Sink<Out> sink{buffer, size > 0 ? static_cast<long long>(size) - 1 : 0};
    static const Out none[1] = {0};
    const Out* p = pattern ? pattern : none;
    bool ok = true;
    while (*p && ok) {
        if (*p != '%') {
            sink.put(*p++);
            continue;
        }
        const Out* start = p++;
        Spec s;
        // Flags may come in any order and repeat. Leading zeros are used up here, so %05d sets the
        // zero flag and leaves 5 as the width.
        for (;; ++p) {
            if (*p == '-')
                s.left = true;
            else if (*p == '+')
                s.plus = true;
            else if (*p == ' ')
                s.space = true;
            else if (*p == '#')
                s.alt = true;
            else if (*p == '0')
                s.zero = true;
            else
                break;
        }
        if (*p == '*') {
            ++p;
            int w = va_arg(a.ap, int);
            // A negative * width means left alignment with the absolute value: -4 acts like %-4d.
            // INT_MIN has no positive counterpart in int and becomes INT_MAX.
            if (w < 0) {
                s.left = true;
                w = w == INT_MIN ? INT_MAX : -w;
            }
            s.width = w;
        } else if (*p >= '0' && *p <= '9') {
            s.width = readNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                int v = va_arg(a.ap, int);
                // A negative * precision counts as not given, whereas a point without digits goes
                // through readNumber and yields 0.
                s.precision = v < 0 ? -1 : v;
            } else {
                s.precision = readNumber(p);
            }
        }
        switch (*p) {
        case 'h':
            // The comma expression steps over the first letter of a doubled modifier, the ++p
            // after it over the last one.
            s.len = p[1] == 'h' ? (++p, Len::hh) : Len::h;
            ++p;
            break;
        case 'l':
            s.len = p[1] == 'l' ? (++p, Len::ll) : Len::l;
            ++p;
            break;
        case 'q':
            s.len = Len::ll, ++p;
            break;
        case 'L':
            s.len = Len::L, ++p;
            break;
        case 'z':
            s.len = Len::z, ++p;
            break;
        case 'j':
            s.len = Len::j, ++p;
            break;
        case 't':
            s.len = Len::t, ++p;
            break;
        case 'w':
            s.len = Len::w, ++p;
            break;
        case 'I':
            if (p[1] == '6' && p[2] == '4')
                s.len = Len::I64, p += 3;
            else if (p[1] == '3' && p[2] == '2')
                s.len = Len::I32, p += 3;
            else
                s.len = Len::I, ++p;
            break;
        default:
            break;
        }
        Out conv = *p;
        char directive[48];
        // Output of a numeric directive is at least its width and (but for %g and %p,
        // where trailing zeros are dropped) its precision.
        long long atLeast = s.width;
        bool general = conv == 'g' || conv == 'G';
        // Without # the precision is no lower bound for the length of %g, so emitPrinted could not
        // skip a huge one; the cap bounds the work of snprintf instead.
        if (general && !s.alt && s.precision > 17000)
            s.precision = 17000; // beyond any exact expansion
        if (conv != 'p' && (!general || s.alt) && s.precision > atLeast) atLeast = s.precision;
        switch (conv) {
        case 'd':
        case 'i': {
            // The value is widened to long long here, so the one tail "lld" serves for each length
            // modifier.
            long long v = s.len == Len::I32 ? va_arg(a.ap, int) : signedArg(a, s.len);
            buildDirective(directive, s, true, "lld");
            ok = emitPrinted(sink, atLeast,
                             [&](char* b, size_t n) { return std::snprintf(b, n, directive, v); });
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v =
                s.len == Len::I32 ? va_arg(a.ap, unsigned) : unsignedArg(a, s.len);
            const char tail[] = {'l', 'l', static_cast<char>(conv), 0};
            buildDirective(directive, s, true, tail);
            ok = emitPrinted(sink, atLeast,
                             [&](char* b, size_t n) { return std::snprintf(b, n, directive, v); });
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // float arguments arrive promoted to double, so only L needs a type of its own.
            if (s.len == Len::L) {
                long double v = va_arg(a.ap, long double);
                const char tail[] = {'L', static_cast<char>(conv), 0};
                buildDirective(directive, s, true, tail);
                ok = emitPrinted(sink, atLeast, [&](char* b, size_t n) {
                    return std::snprintf(b, n, directive, v);
                });
            } else {
                double v = va_arg(a.ap, double);
                const char tail[] = {static_cast<char>(conv), 0};
                buildDirective(directive, s, true, tail);
                ok = emitPrinted(sink, atLeast, [&](char* b, size_t n) {
                    return std::snprintf(b, n, directive, v);
                });
            }
            break;
        }
        case 'p': {
            void* v = va_arg(a.ap, void*);
            // The precision is left out because C gives it no meaning with %p.
            buildDirective(directive, s, false, "p");
            ok = emitPrinted(sink, atLeast,
                             [&](char* b, size_t n) { return std::snprintf(b, n, directive, v); });
            break;
        }
        // Reading the pointer keeps the arguments behind it in step.
        case 'n':
            (void)va_arg(a.ap, void*);
            break;
        case '%':
            sink.put('%');
            break;
        case 's':
        case 'S':
        case 'c':
        case 'C': {
            // l and w force wide text and h narrow; without them a capital letter means the
            // opposite of the small one. In the wide formatter the caller's %s arrives here as %S
            // with plainIsWide true, so wide is false and the argument is read as UTF-8. %5s was
            // not exchanged and is read as wide.
            bool wide;
            if (s.len == Len::l || s.len == Len::w)
                wide = true;
            else if (s.len == Len::h)
                wide = false;
            else
                wide = (conv == 's' || conv == 'c') ? plainIsWide : !plainIsWide;
            if (conv == 's' || conv == 'S')
                writeText(sink, s, va_arg(a.ap, const void*), wide);
            else
                writeChar(sink, s, a, wide);
            break;
        }
        default:
            // Not a directive: copied as it stands (up to the end of the pattern).
            for (const Out* q = start; q != p; ++q)
                sink.put(*q);
            // At the end of the pattern p has to stay on the terminator; the ++p after the switch
            // would carry it past the end and the loop would read on.
            if (!*p) continue;
            sink.put(*p);
            break;
        }
        ++p;
    }
    // The terminator goes behind the text if it fitted, otherwise into the last unit: size 5 and
    // "abcde" give n = 5 and room = 4, so index 4 gets the 0. After a skip, room is the place
    // where storing stopped.
    if (size > 0) buffer[sink.n < sink.room ? sink.n : sink.room] = 0;
    return ok ? sink.n : -1;
}

// A copy of the pattern with the letters exchanged: on the stack up to 1023 units.
struct SwappedPattern {
    // text may point into this array, so it is valid only while the object stays alive and in
    // place.
    char16_t small[1024];
    std::unique_ptr<char16_t[]> heap;
    const char16_t* text = u"";

    explicit SwappedPattern(const char16_t* pattern) {
        if (!pattern) return;
        size_t n = std::char_traits<char16_t>::length(pattern);
        char16_t* copy = small;
        if (n > 1023) {
            heap.reset(new char16_t[n + 1]);
            copy = heap.get();
        }
        // The extra unit takes the terminator along, which run needs to find the end of the copy.
        std::char_traits<char16_t>::copy(copy, pattern, n + 1);
        xoSwapFormatLetters(copy, n > INT_MAX ? INT_MAX : static_cast<int>(n));
        text = copy;
    }
};

} // namespace

void xoSwapFormatLetters(char16_t* pattern, int count) {
    if (!pattern) return;
    for (int i = 0; i < count && pattern[i]; ++i) {
        // A '%' in the last of the count units is left alone, since its letter lies outside the
        // range that may be changed.
        if (pattern[i] != '%' || i + 1 >= count) continue;
        char16_t& next = pattern[i + 1];
        switch (next) {
        case 's':
            next = 'S';
            break;
        case 'S':
            next = 's';
            break;
        case 'c':
            next = 'C';
            break;
        case 'C':
            next = 'c';
            break;
        default:
            continue;
        }
        ++i;
    }
}

long long xoVFormatMeasured(char16_t* buffer, int size, const char16_t* pattern, va_list args) {
    if (!buffer || size <= 0) return -1;
    // The exchange and the true passed to run belong together; one without the other would read
    // narrow text as wide and wide text as narrow.
    SwappedPattern swapped(pattern);
    Args a;
    va_copy(a.ap, args);
    long long n = run<char16_t>(buffer, size, swapped.text, a, true);
    va_end(a.ap);
    return n;
}

int xoVFormat(char16_t* buffer, int size, const char16_t* pattern, va_list args) {
    long long n = xoVFormatMeasured(buffer, size, pattern, args);
    // Output of exactly size units leaves no place for the terminator and counts as a failure:
    // with size 5, a length of 4 is returned and 5 becomes -1. The test also keeps the cast to int
    // in range.
    return n >= 0 && n < size ? static_cast<int>(n) : -1;
}

int xoVFormatUtf8(char* buffer, int size, const char* pattern, va_list args) {
    if (!buffer || size <= 0) return -1;
    Args a;
    va_copy(a.ap, args);
    // With false, plain %s and %c are narrow even behind a width or precision, so no rewritten
    // copy of the pattern is needed.
    long long n = run<char>(buffer, size, pattern ? pattern : "", a, false);
    va_end(a.ap);
    return n >= 0 && n < size ? static_cast<int>(n) : -1;
}

int xoFormatUtf8(char* buffer, int size, const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    int n = xoVFormatUtf8(buffer, size, pattern, args);
    va_end(args);
    return n;
}
