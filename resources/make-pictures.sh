#!/usr/bin/env bash
# make-pictures.sh
# Draws the program's logo and icons with ImageMagick and DejaVu fonts. The build uses the PNGs
# committed beside this script; run it again only to change the pictures.
set -euo pipefail
cd "$(dirname "$0")"

bold=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
book=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

ink='#1e293b'        # title
slate='#475569'      # subtitle
cable='#e8590c'      # the cable
glow='#ffb066'       # its highlight
metal='#cfd4dc'      # socket ring
metal_edge='#6b7280'
hole='#1f2937'       # socket face
pin='#eef0f3'
teal='#0ca678'
violet='#7048e8'

# A MIDI socket seen from the front, centred at (cx, cy) with outer radius r: a metal ring, a dark
# face, five pins on the upper half circle and the key notch at the bottom.
socket() {
  local cx=$1 cy=$2 r=$3
  local face=$((r * 77 / 100)) ring=$((r * 46 / 100)) pr=$((r / 9 + 1))
  echo "fill $metal stroke $metal_edge stroke-width 2 circle $cx,$cy $((cx + r)),$cy"
  echo "fill $hole stroke none circle $cx,$cy $((cx + face)),$cy"
  local a
  for a in 0 45 90 135 180; do
    local px py
    px=$(awk -v c="$cx" -v r="$ring" -v a="$a" 'BEGIN { printf "%.1f", c + r * cos(a * 3.14159265 / 180) }')
    py=$(awk -v c="$cy" -v r="$ring" -v a="$a" 'BEGIN { printf "%.1f", c - r * sin(a * 3.14159265 / 180) }')
    echo "fill $pin circle $px,$py $(awk -v p="$px" -v r="$pr" 'BEGIN { printf "%.1f", p + r }'),$py"
  done
  local nw=$((r / 8 + 1))
  echo "fill $metal rectangle $((cx - nw)),$((cy + face - r / 4)) $((cx + nw)),$((cy + face))"
}

# A cable from (x0, y) to (x1, y) that swings `waves` times with amplitude amp, calmer at its ends,
# as the points of a polyline.
wave() {
  awk -v x0="$1" -v x1="$2" -v y="$3" -v amp="$4" -v waves="$5" 'BEGIN {
    pi = 3.14159265; n = 120
    for (i = 0; i <= n; i++) {
      t = i / n
      printf "%.1f,%.1f ", x0 + (x1 - x0) * t, y - amp * sin(2 * pi * waves * t) * sin(pi * t)
    }
  }'
}

# A row of piano keys across the bottom edge, from y0 to the bottom; the keys of a C major chord lit.
keys() {
  local y0=$1 w=15 h=300 i
  for i in $(seq 0 27); do
    local fill='#ffffff'
    case $i in 14 | 16 | 18) fill='#ffd8a8' ;; esac
    echo "fill $fill stroke #94a3b8 stroke-width 1 rectangle $((i * w)),$y0 $((i * w + w)),$h"
  done
  for i in $(seq 0 26); do
    case $((i % 7)) in
      0 | 1 | 3 | 4 | 5)
        local x=$(((i + 1) * w - 4))
        echo "fill #111827 stroke none rectangle $x,$y0 $((x + 8)),$((y0 + 33))"
        ;;
    esac
  done
  echo "fill $cable stroke none rectangle 0,$((y0 - 4)) 420,$y0"
}

logo_draw=$(
  keys 246
  socket 50 164 27
  socket 370 164 27
  echo "fill none stroke $cable stroke-width 8 stroke-linecap round stroke-linejoin round polyline $(wave 77 343 162 36 1.5)"
  echo "fill none stroke $glow stroke-width 2 stroke-linecap round stroke-linejoin round polyline $(wave 84 336 159 36 1.5)"
)

convert -size 420x300 xc:white \
  -draw "$logo_draw" \
  -font "$bold" -pointsize 66 -fill "$ink" -gravity north -annotate +0+14 'Wirrow' \
  -font "$book" -pointsize 30 -fill "$teal" -gravity northwest -annotate +150+96 '♪' \
  -font "$book" -pointsize 34 -fill "$violet" -gravity northwest -annotate +270+156 '♫' \
  -font "$book" -pointsize 15 -fill "$slate" -gravity north -annotate +0+214 'MIDI cables across your network' \
  -alpha off -type TrueColor -define png:color-type=2 -strip PNG24:BMP_WIRROW_LOGO.png

# The icons: a socket whose ring is the cable's colour, on a transparent ground; the wider one has the
# cable leaving it. The small one keeps to sixteen colours.
icon_socket() {
  local cx=$1 cy=$2 a
  echo "fill $cable stroke none circle $cx,$cy $((cx + 15)),$cy"
  echo "fill $hole circle $cx,$cy $((cx + 11)),$cy"
  for a in 0 45 90 135 180; do
    awk -v cx="$cx" -v cy="$cy" -v a="$a" -v pin="$pin" 'BEGIN {
      x = cx + 7 * cos(a * 3.14159265 / 180); y = cy - 7 * sin(a * 3.14159265 / 180)
      printf "fill %s circle %.1f,%.1f %.1f,%.1f\n", pin, x, y, x + 1.6, y
    }'
  done
  echo "fill $cable rectangle $((cx - 2)),$((cy + 8)) $((cx + 2)),$((cy + 11))"
}

convert -size 45x32 xc:none \
  -draw "$(icon_socket 16 16)" \
  -draw "fill none stroke $cable stroke-width 3 stroke-linecap round stroke-linejoin round polyline $(wave 30 43 16 6 1)" \
  -channel A -threshold 50% +channel -strip PNG32:ICON_WIRROW.png

convert -size 32x32 xc:none -draw "$(icon_socket 16 16)" \
  -channel A -threshold 50% +channel -colors 16 -strip PNG8:ICON_WIRROW_32.png

# The desktop's icons (hicolor theme): the small icon's socket drawn again at each size, so that
# the larger ones are sharp rather than blown up.
for n in 32 48 64 128 256; do
  mkdir -p "icons/${n}x${n}"
  f=$(awk -v n="$n" 'BEGIN { printf "%.4f", n / 32 }')
  convert -size "${n}x${n}" xc:none -draw "scale $f,$f $(icon_socket 16 16)" \
    -channel A -threshold 50% +channel -strip "PNG32:icons/${n}x${n}/org.wirrow.Wirrow.png"
done
