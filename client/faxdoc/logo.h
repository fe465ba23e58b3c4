// The logo stamped onto every page of an SFF document: a PNG beside the program file with the
// program's name and the extension ".png" (for /usr/bin/zorvclient: /usr/bin/zorvclient.png).
#pragma once

#include <cstdint>
#include <string>

#include "client/faxdoc/bmp.h"

// The logo's path: the one set with SetLogoPath, else beside the program file.
std::string LogoPath();
// Replaces the logo's path (tests, administrators' tools); null or empty goes back to the
// default. Set it before transfers start.
void SetLogoPath(const char* path);

// Reads the logo anew and blends it onto the top-left corner of every page. 1 when a logo was
// applied; 0 when there are no pages or no readable logo (not an error: pages go without it).
int BmpOverlayLogo(Bmp* pages, int count);
// Blends `logo` onto one page.
void OverlayLogo(Bmp* page, const Bmp& logo);
// The same for row y (from the top) of a page, over the first `width` pixels of `row`: the
// region is min(page width, logo width) x min(page height, logo height) at the top left, each
// colour channel (page * (255 - a) + logo * a) / 255, the pixel opaque afterwards. Rows below
// the logo are left alone.
void OverlayLogoRow(uint32_t* row, int32_t width, int32_t y, const Bmp& logo);
