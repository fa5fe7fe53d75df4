// A window over the whole X screen that fills itself with the next of two
// colours on every key press, and flushes at once: the picture a key press
// changes, for the key-to-canvas benchmark. Usage: key-painter RRGGBB RRGGBB
// (the colours); it prints "ready" once it has the keyboard and "shown N"
// (the colour's index) after each repaint for a key, and runs until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>

static unsigned long pixelOf(Display* display, const char* hex)
{
    XColor colour;
    char name[16];
    snprintf(name, sizeof name, "#%s", hex);
    Colormap map = DefaultColormap(display, DefaultScreen(display));
    if (!XParseColor(display, map, name, &colour) || !XAllocColor(display, map, &colour))
        return BlackPixel(display, DefaultScreen(display));
    return colour.pixel;
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: key-painter RRGGBB RRGGBB\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (display == NULL)
    {
        fprintf(stderr, "key-painter: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const unsigned int width = (unsigned int)DisplayWidth(display, screen);
    const unsigned int height = (unsigned int)DisplayHeight(display, screen);
    const unsigned long colours[2] = {pixelOf(display, argv[1]), pixelOf(display, argv[2])};
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.background_pixel = colours[0];
    attributes.event_mask = KeyPressMask | ExposureMask;
    Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                                  &attributes);
    GC gc = XCreateGC(display, window, 0, NULL);
    XMapRaised(display, window);
    int shown = 0;
    int focused = 0;
    for (;;)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress)
            shown = 1 - shown;
        else if (event.type != Expose)
            continue;
        // Focus can be given once the window is viewable; keys come to it
        // from then on whatever the pointer does.
        if (!focused)
        {
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            focused = 1;
            printf("ready\n");
            fflush(stdout);
        }
        XSetForeground(display, gc, colours[shown]);
        XFillRectangle(display, window, gc, 0, 0, width, height);
        XSync(display, False);
        if (event.type == KeyPress)
        {
            printf("shown %d\n", shown);
            fflush(stdout);
        }
    }
}
