#!/bin/sh
# Draws the tray plug-in's images into the given folder: 32x32 icons, a
# white line glyph on a flat rounded square (the test program's style), and
# the screen preview's first picture. Run at build time (ImageMagick).
#   make_images.sh <output folder>
set -eu
out=$1
mkdir -p "$out"

# icon <name> <colour> <glyph drawing>
icon() {
    convert -size 32x32 xc:none \
        -fill "$2" -stroke none -draw "roundrectangle 1,1 30,30 6,6" \
        -fill none -stroke white -strokewidth 2.5 -draw "$3" \
        -strip "PNG32:$out/$1.png"
}

icon logo '#16a085' "roundrectangle 7,8 25,21 2,2 line 16,21 16,25 line 11,25 21,25"
icon show '#2e86c1' "ellipse 16,16 9,5 0,360 fill white circle 16,16 16,18.5"
icon hide '#5d6d7e' "ellipse 16,16 9,5 0,360 fill white circle 16,16 16,18.5 fill none line 8,24 24,8"
icon settings '#707b7c' "circle 16,16 16,20.5 \
    line 16,6 16,9 line 16,23 16,26 line 6,16 9,16 line 23,16 26,16 \
    line 9,9 11,11 line 21,21 23,23 line 9,23 11,21 line 21,11 23,9"
icon quit '#c0392b' "arc 9,9 23,23 -60,240 line 16,7 16,16"
icon log '#34495e' "line 9,11 23,11 line 9,16 23,16 line 9,21 19,21"
icon login '#27ae60' "polyline 18,8 24,8 24,24 18,24 line 7,16 18,16 polyline 14,12 18,16 14,20"
icon logout '#e67e22' "polyline 14,8 8,8 8,24 14,24 line 13,16 25,16 polyline 21,12 25,16 21,20"
icon switchuser '#2874a6' "line 8,12 22,12 polyline 19,9 22,12 19,15 \
    line 24,20 10,20 polyline 13,17 10,20 13,23"
icon user '#3498db' "fill white circle 16,12 16,16 ellipse 16,26 8,5 180,360"
icon close '#c0392b' "stroke-width 3 line 10,10 22,22 line 22,10 10,22"
icon update '#229954' "arc 9,9 23,23 30,290 fill white stroke none polygon 18,4 24,10 16,12"

# The preview before the first capture: a terminal's screen, 16:10.
convert -size 384x240 xc:'#2c3e50' \
    -fill '#34495e' -stroke '#7f8c8d' -strokewidth 3 -draw "roundrectangle 112,50 272,150 8,8" \
    -fill none -stroke '#7f8c8d' -strokewidth 4 -draw "line 192,150 192,180 line 152,182 232,182" \
    -fill '#16a085' -stroke none -draw "circle 192,100 192,116" \
    -strip -quality 90 "$out/snapshoot.jpg"
