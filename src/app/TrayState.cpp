/*
 * Turns a DriveStatus into one of three states and draws that state as a badge on the program's
 * icon. trayIconFor and trayPixelsFor both convert the picture made by trayImageFor, so an icon
 * and its raw pixels look the same. No picture is kept: each call draws it anew.
 */
#include "app/TrayState.h"

#include <wx/bitmap.h>
#include <wx/brush.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/pen.h>

#include "sample.xpm"

namespace Corvan {

// Being offline outranks the queue. Refused uploads do not count as work in progress: two refused
// files leave the state Online, and one more in another state makes it Uploading.
TrayState trayStateOf(const DriveStatus& status) {
    if (!status.mounted || !status.online)
        return TrayState::Offline;
    for (const QueuedUpload& u : status.uploads)
        if (u.state != "refused")
            return TrayState::Uploading;
    return TrayState::Online;
}

const char* trayStateName(TrayState state) {
    switch (state) {
    case TrayState::Online:
        return "online";
    case TrayState::Uploading:
        return "uploading";
    case TrayState::Offline:
        break;
    }
    return "offline";
}

namespace {

wxImage trayImageFor(TrayState state) {
    wxImage image(sample_xpm);
    if (!image.IsOk())
        return image;
    // SetAlpha below needs an alpha channel; InitAlpha makes one and turns a mask into
    // transparency.
    if (!image.HasAlpha())
        image.InitAlpha();
    // The badge: a filled circle with a dark rim in the lower right corner.
    const unsigned char rgb[3][3] = {{0x9A, 0x9A, 0x9A}, {0x3D, 0xDC, 0x84}, {0x2F, 0x8F, 0xFF}};
    // The rows follow the order of TrayState (Offline 0, Online 1, Uploading 2); reordering the
    // enum changes the colours.
    const unsigned char* c = rgb[static_cast<int>(state)];
    const int w = image.GetWidth(), h = image.GetHeight();
    // For a 50 by 50 icon r is 10 and the centre 39, so the rim, one pixel wider, ends at 50, the
    // icon's edge.
    const double r = w / 5.0, cx = w - r - 1, cy = h - r - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            if (d2 > (r + 1) * (r + 1))
                continue;
            if (d2 > r * r)
                image.SetRGB(x, y, 0x1B, 0x1B, 0x1B);
            else
                image.SetRGB(x, y, c[0], c[1], c[2]);
            // The badge is made opaque even where the icon itself is transparent.
            image.SetAlpha(x, y, 255);
        }
    return image;
}

} // namespace

wxIcon trayIconFor(TrayState state) {
    wxImage image = trayImageFor(state);
    if (!image.IsOk())
        return wxIcon(sample_xpm);
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

// When the icon cannot be loaded the result is empty and both sizes are 0; otherwise it holds four
// bytes a pixel, alpha first.
std::vector<unsigned char> trayPixelsFor(TrayState state, int& width, int& height) {
    wxImage image = trayImageFor(state);
    width = height = 0;
    std::vector<unsigned char> argb;
    if (!image.IsOk())
        return argb;
    width = image.GetWidth();
    height = image.GetHeight();
    argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            argb.push_back(image.HasAlpha() ? image.GetAlpha(x, y) : 255);
            argb.push_back(image.GetRed(x, y));
            argb.push_back(image.GetGreen(x, y));
            argb.push_back(image.GetBlue(x, y));
        }
    return argb;
}

std::string trayTooltip(const DriveStatus& status) {
    return "CorvanDrive\n" + statusLine(status);
}

} // namespace Corvan
