#!/usr/bin/env bash
# Draws the demo's pictures: the splash and about pictures (data/splash.bmp, data/about.bmp), the
# product's name and mark on a blue card with rounded corners, and the site's icon
# (www/favicon.ico, the mark on a blue square, 16, 32 and 48 pixels). The program shows the BMPs
# as they are (24-bit, no scaling) and makes the mask colour FF00FF see-through, so their corners
# are pure FF00FF with hard edges: a blended corner pixel would show as a pink fringe.
#
# Usage: tools/make-demo-pictures.sh [PROJECT_FOLDER]   (default: examples/demo)
# Needs: ImageMagick (Debian package imagemagick) and the DejaVu fonts (fonts-dejavu-core).
set -euo pipefail

project=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/examples/demo"}
out=$project/data
# Debian's own convert; a stand-in earlier on PATH would not do.
convert=${CONVERT:-/usr/bin/convert}
bold=${FONT_BOLD:-/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf}
regular=${FONT_REGULAR:-/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf}
for need in "$convert" "$bold" "$regular"; do
  [[ -e $need ]] || { echo "make-demo-pictures.sh: $need is missing (imagemagick, fonts-dejavu-core)" >&2; exit 2; }
done
mkdir -p "$out" "$project/www"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

MASK='#FF00FF'

# card WIDTH HEIGHT FILE: the blue card, lit from the top left, with two faint rings.
card() {
  local w=$1 h=$2 file=$3
  "$convert" -size "${w}x${h}" xc: -sparse-color Barycentric "0,0 #3b8bd2 $((w - 1)),$((h - 1)) #0f2e4c" \
    -fill none -stroke '#ffffff14' -strokewidth 18 -draw "circle $((w - 40)),$((h / 5)) $((w + 60)),$((h / 5))" \
    -stroke '#ffffff0c' -strokewidth 10 -draw "circle $((w - 40)),$((h / 5)) $((w + 140)),$((h / 5))" \
    "$file"
}

# mark SIZE FILE: the product's mark, a ring with a tail (a "Q" reduced to a shape), white on clear.
mark() {
  local s=$1 file=$2
  local c=$((s / 2)) r=$((s * 36 / 100)) t=$((s * 12 / 100))
  "$convert" -size "${s}x${s}" xc:none -fill none -stroke white -strokewidth "$t" \
    -draw "circle $c,$c $c,$((c - r))" \
    -strokewidth "$((t + 2))" -draw "line $((c + r / 3)),$((c + r / 3)) $((s - t)),$((s - t))" \
    -fill '#ffd257' -stroke none -draw "circle $c,$c $c,$((c - r / 3))" \
    "$file"
}

# finish WIDTH HEIGHT RADIUS CONTENT FILE: corners outside the rounded card in the mask colour,
# without blending, as a 24-bit BMP.
finish() {
  local w=$1 h=$2 radius=$3 content=$4 file=$5
  "$convert" -size "${w}x${h}" xc:black +antialias -fill white \
    -draw "roundrectangle 0,0 $((w - 1)),$((h - 1)) $radius,$radius" "$work/shape.png"
  "$convert" -size "${w}x${h}" "xc:$MASK" "$content" "$work/shape.png" -compose over -composite \
    -alpha off -type TrueColor "BMP3:$file"
}

# The splash: shown centred while the program starts.
card 480 270 "$work/splash-card.png"
mark 96 "$work/splash-mark.png"
"$convert" "$work/splash-card.png" \
  "$work/splash-mark.png" -geometry +40+58 -compose over -composite \
  -font "$bold" -pointsize 58 -fill white -annotate +150+118 'Quorvel' \
  -font "$regular" -pointsize 15 -fill '#dce9f6' -annotate +153+146 'Web applications that run from a folder' \
  -fill '#ffffff30' -draw 'rectangle 40,196 440,197' \
  -font "$regular" -pointsize 14 -fill '#dce9f6' -annotate +40+226 'Demo project' \
  -fill '#ffd257' -annotate +355+226 'Starting…' \
  "$work/splash.png"
finish 480 270 18 "$work/splash.png" "$out/splash.bmp"

# The about box: opened from the tray menu, closed by a click or a key.
card 360 220 "$work/about-card.png"
mark 64 "$work/about-mark.png"
"$convert" "$work/about-card.png" \
  "$work/about-mark.png" -geometry +28+30 -compose over -composite \
  -font "$bold" -pointsize 40 -fill white -annotate +104+74 'Quorvel' \
  -font "$regular" -pointsize 14 -fill '#dce9f6' -annotate +106+96 'Demo project' \
  -fill '#ffffff30' -draw 'rectangle 28,118 332,119' \
  -font "$regular" -pointsize 13 -fill '#dce9f6' \
  -annotate +28+146 'Web server, HTTPS, PHP through CGI,' \
  -annotate +28+164 'server-side includes and URL rewriting.' \
  -fill '#ffd257' -annotate +28+196 'Click or press a key to close' \
  "$work/about.png"
finish 360 220 16 "$work/about.png" "$out/about.bmp"

# The site's icon: the mark on the card's blue, small sizes drawn from a large one.
"$convert" -size 192x192 xc:none -fill '#2a6eb0' -draw 'roundrectangle 0,0 191,191 36,36' "$work/icon-back.png"
mark 160 "$work/icon-mark.png"
"$convert" "$work/icon-back.png" "$work/icon-mark.png" -geometry +16+16 -compose over -composite "$work/icon.png"
"$convert" "$work/icon.png" -define icon:auto-resize=48,32,16 "$project/www/favicon.ico"

echo "make-demo-pictures.sh: wrote $out/splash.bmp, $out/about.bmp and $project/www/favicon.ico"
