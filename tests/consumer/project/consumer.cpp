// Builds against the installed headers and library: construct, lock,
// unlock, read a view, release.
#include <cstdio>
#include <cstring>

#include <bitmapbuffer/bitmapbuffer.h>
#include <hostlog/hostlog.h>

int main()
{
    BitmapBuffer image(64, 300, 64 * 3, RGB, 72, 0, nullptr, false);
    unsigned char* rows = image.Lock(0, 128);
    if (!rows)
        return 1;
    std::memset(rows, 200, 128 * 64 * 3);
    image.Unlock(rows);
    const unsigned char* grey = image.LockGray(0, 1);
    if (!grey)
        return 2;
    const int value = grey[0];
    image.Unlock(grey);
    std::printf("grey %d version %s\n", value, BitmapBufferVersion());
    (void)CommonLogger();
    return value == 200 ? 0 : 3;
}
