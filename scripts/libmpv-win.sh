#!/usr/bin/env bash
# Cross-builds libmpv for 64-bit Windows (libmpv-2.dll) from Debian 12's own sources with
# mingw-w64, once per machine, and prints the directory that holds it (its last line of output).
#   scripts/libmpv-win.sh
#
# The sources come through apt-get source, with a configuration and package lists of the
# script's own (nothing in the system's apt configuration changes): mpv 0.35 as a library,
# FFmpeg configured small (the decoders, demuxers and filters that ordinary files and the tests
# need), libass with FreeType, FriBidi and HarfBuzz, zimg (the scaler mpv's software render
# uses), dav1d (AV1), and for the Direct3D 11 output the shader compilers mpv needs (shaderc with
# glslang and SPIRV-Tools, SPIRV-Cross). Every library but libmpv is static, so that
# libmpv-2.dll imports nothing but Windows's own DLLs. The version of each source is that of
# Debian 12's latest point release (the suites bookworm and bookworm-updates).
#
# The result is kept in the directory TREL_LIBMPV_WIN_CACHE (by default
# ${XDG_CACHE_HOME:-$HOME/.cache}/trel-video-mpv/libmpv-win), under a name KEY made from a hash
# of the source versions, the tools' versions and this script (which holds every build option):
# KEY/bin/libmpv-2.dll, KEY/include/mpv/, KEY/versions.txt and KEY/times.txt (the seconds each
# part took, on the clock and of processor time). Once built, a run takes a second or two: it
# reads the package lists again (or uses the last ones when offline) and finds KEY there. A
# build that fails keeps its work directory, and the next run goes on from the part that failed.
#
# The tools come from scripts/install-deps.sh: mingw-w64 (its POSIX-threads compilers, which
# glslang's C++ needs), libz-mingw-w64-dev, meson, nasm, cmake, ninja, pkg-config, autoconf,
# automake, libtool, dpkg-dev, python3 and spirv-headers (whose source the archive does not
# serve here; SPIRV-Tools needs only its headers and grammar files).
set -euo pipefail
script=$(readlink -f "$0")
cache=${TREL_LIBMPV_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trel-video-mpv/libmpv-win}
jobs=${TREL_LIBMPV_WIN_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
mkdir -p "$cache"
say() { echo "libmpv-win: $*" >&2; }

# One build at a time on a machine; a second run waits, then finds the first one's result.
exec 9>"$cache/lock"
flock 9

# --- The sources' versions ------------------------------------------------------------------

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$cache/sources"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main"
} >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)" -o "Debug::NoLocking=1")
if ! apt-get "${apt_opts[@]}" -qq update >"$cache/apt-update.log" 2>&1; then
  ls "$apt_dir"/lists/*Sources* >/dev/null 2>&1 ||
    { cat "$cache/apt-update.log" >&2; say "cannot read Debian's source lists"; exit 1; }
  say "offline: using the source lists read last"
fi

packages=(fribidi freetype harfbuzz libass zimg dav1d ffmpeg spirv-tools glslang shaderc
  spirv-cross mpv)
declare -A version
for p in "${packages[@]}"; do
  # The newest version the lists offer.
  version[$p]=$(apt-cache "${apt_opts[@]}" showsrc "$p" | awk '/^Version:/ {print $2}' |
    sort -V | tail -1)
  [ -n "${version[$p]}" ] || { say "no source package $p in Debian 12"; exit 1; }
done

tools() {
  dpkg-query -W -f='${Package} ${Version}\n' mingw-w64-x86-64-dev g++-mingw-w64-x86-64-posix \
    binutils-mingw-w64-x86-64 libz-mingw-w64-dev spirv-headers meson nasm cmake ninja-build
}
key=$(
  {
    for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done
    tools
    sha256sum <"$script"
  } | sha256sum | cut -c1-16
)
out=$cache/$key
if [ -f "$out/bin/libmpv-2.dll" ]; then
  echo "$out/bin"
  exit 0
fi

# --- The build ------------------------------------------------------------------------------

# TREL_LIBMPV_WIN_WORK names a work directory to use instead, whose finished parts are kept
# whatever the key (for work on this script).
work=${TREL_LIBMPV_WIN_WORK:-$cache/work-$key}
prefix=$work/prefix
mkdir -p "$work/logs" "$prefix/lib/pkgconfig"
say "building libmpv-2.dll in $work, once for this machine (logs in $work/logs)"

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib NM=$host-nm
export STRIP=$host-strip WINDRES=$host-windres
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:/usr/$host/lib/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR CFLAGS CXXFLAGS LDFLAGS CPPFLAGS

cross=$work/cross.meson
cat >"$cross" <<EOF
[binaries]
c = '$CC'
cpp = '$CXX'
ar = '$AR'
strip = '$STRIP'
windres = '$WINDRES'
pkgconfig = 'pkg-config'
nasm = 'nasm'

[properties]
needs_exe_wrapper = true

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
cmake_cross=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER="$WINDRES"
  -DCMAKE_AR="$(command -v $AR)" -DCMAKE_RANLIB="$(command -v $RANLIB)"
  -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

# Unpacks source package P into $work/src/P (Debian's patches applied) and enters it.
unpack() {
  local p=$1 dsc
  rm -rf "$work/src/$p"
  mkdir -p "$work/src"
  (cd "$cache/sources" && apt-get "${apt_opts[@]}" -qq --download-only source "$p=${version[$p]}")
  dsc=$(ls "$cache/sources/${p}_${version[$p]#*:}.dsc")
  dpkg-source --no-check -x "$dsc" "$work/src/$p" >/dev/null
  cd "$work/src/$p"
}

commas() { local IFS=,; echo "$*"; }

meson_build() { # meson options...
  meson setup build --cross-file "$cross" --prefix "$prefix" --libdir lib --buildtype release \
    -Ddefault_library=static -Dprefer_static=true --wrap-mode=nodownload "$@"
  ninja -C build -j "$jobs"
  ninja -C build install
}

autotools_build() { # configure options...
  ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared "$@"
  make -j "$jobs"
  make install
}

build_fribidi() {
  meson_build -Ddocs=false
}

build_freetype() {
  meson_build -Dzlib=system -Dbrotli=disabled -Dbzip2=disabled -Dharfbuzz=disabled \
    -Dpng=disabled -Dtests=disabled
}

build_harfbuzz() {
  # Its sources are made to be compiled as one (as its harfbuzz.cc does): each alone includes
  # nearly all of it, which takes several times as long.
  meson_build -Dunity=on -Dunity_size=1000 -Dfreetype=enabled -Dglib=disabled \
    -Dgobject=disabled -Dcairo=disabled -Dchafa=disabled -Dicu=disabled -Dtests=disabled \
    -Dintrospection=disabled -Ddocs=disabled
}

build_libass() {
  # Fonts come from DirectWrite, as in every Windows build of mpv.
  autotools_build --disable-fontconfig --enable-directwrite --disable-libunibreak \
    --disable-require-system-font-provider
}

build_zimg() {
  ./autogen.sh
  autotools_build
}

build_dav1d() {
  meson_build -Denable_tools=false -Denable_tests=false -Denable_examples=false \
    -Denable_docs=false
}

# FFmpeg as small as ordinary files and the tests allow: H.264, HEVC, VP8, VP9, AV1 (dav1d),
# MPEG-2 and MPEG-4 video; AAC, AC-3, E-AC-3, Opus, Vorbis, MP3, FLAC and PCM audio; Matroska
# and WebM, MP4, AVI, MPEG transport and program streams, Ogg, MP3, FLAC, WAV and AAC files;
# text and picture subtitles; cover art in JPEG and PNG; and libavdevice's lavfi source with the
# filters of libavfilter's test patterns. No hardware decoding (Wine has none to test it with)
# and no network protocols.
build_ffmpeg() {
  local decoders=(h264 hevc vp8 vp9 libdav1d mpeg2video mpeg1video mpeg4 aac aac_latm ac3 eac3
    opus vorbis mp3 mp3float mp2 mp2float flac pcm_s16le pcm_s24le pcm_s32le pcm_f32le pcm_u8
    rawvideo mjpeg png ass ssa srt subrip webvtt mov_text pgssub dvdsub dvbsub)
  # A program stream does not say what its video is: libavformat tells by probing the stream's
  # bytes with the raw demuxers (mpegvideo, m4v), and without them takes MPEG-2 video for MP3.
  local demuxers=(matroska mov avi mpegts mpegps mpegvideo m4v mp3 flac ogg wav aac ac3 eac3 h264
    hevc ivf ass srt webvtt image2)
  local parsers=(h264 hevc vp8 vp9 av1 mpegvideo mpeg4video aac aac_latm ac3 opus vorbis
    mpegaudio flac mjpeg png dvdsub dvbsub)
  local filters=(testsrc testsrc2 color smptebars sine anullsrc nullsrc buffer buffersink
    abuffer abuffersink format aformat scale aresample null anull setpts asetpts split
    asplit fps trim atrim)
  ./configure --prefix="$prefix" --target-os=mingw32 --arch=x86_64 --cross-prefix=$host- \
    --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config --pkg-config-flags=--static \
    --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
    --disable-autodetect --enable-w32threads --enable-zlib --disable-network \
    --disable-everything --disable-postproc --enable-libdav1d \
    --enable-decoder="$(commas "${decoders[@]}")" --enable-demuxer="$(commas "${demuxers[@]}")" \
    --enable-parser="$(commas "${parsers[@]}")" --enable-filter="$(commas "${filters[@]}")" \
    --enable-protocol=file --enable-indev=lavfi --enable-bsf=vp9_superframe_split
  make -j "$jobs"
  make install
}

# The shader compilers of mpv's Direct3D 11 output, built as one static library the way
# shaderc's own build makes it, from its sources with glslang and SPIRV-Tools beside them.
spirv_headers=""
headers_copy() {
  spirv_headers=$work/spirv-headers
  rm -rf "$spirv_headers"
  mkdir -p "$spirv_headers/include"
  cp -r /usr/include/spirv "$spirv_headers/include/"
}
build_spirv_tools() { :; }  # unpacked only: shaderc builds it
build_glslang() { :; }      # unpacked only: shaderc builds it
build_shaderc() {
  headers_copy
  # Upstream's layout, with the sources of its own dependencies in third_party.
  cd "$work/src"
  rm -rf shaderc-upstream
  dpkg-source --no-check --skip-patches -x \
    "$cache/sources/shaderc_${version[shaderc]#*:}.dsc" shaderc-upstream >/dev/null
  ln -s "$work/src/spirv-tools" shaderc-upstream/third_party/spirv-tools
  ln -s "$work/src/glslang" shaderc-upstream/third_party/glslang
  cd shaderc-upstream
  cmake -S . -B build "${cmake_cross[@]}" -DSHADERC_SKIP_TESTS=ON -DSHADERC_SKIP_EXAMPLES=ON \
    -DSHADERC_SKIP_COPYRIGHT_CHECK=ON -DSHADERC_ENABLE_WERROR_COMPILE=OFF \
    -DSPIRV-Headers_SOURCE_DIR="$spirv_headers" -DSHADERC_SPIRV_HEADERS_DIR="$work/none" \
    -DSPIRV_SKIP_EXECUTABLES=ON -DSPIRV_SKIP_TESTS=ON -DENABLE_GLSLANG_BINARIES=OFF \
    -DENABLE_CTEST=OFF -DENABLE_OPT=ON -DSKIP_GLSLANG_INSTALL=ON -DSKIP_SPIRV_TOOLS_INSTALL=ON
  cmake --build build -j "$jobs" --target shaderc_combined_genfile
  mkdir -p "$prefix/include"
  cp -r libshaderc/include/shaderc "$prefix/include/"
  cp build/libshaderc/libshaderc_combined.a "$prefix/lib/"
  cat >"$prefix/lib/pkgconfig/shaderc.pc" <<EOF
prefix=$prefix
Name: shaderc
Description: shaderc, glslang and SPIRV-Tools in one static library
Version: ${version[shaderc]}
Libs: -L\${prefix}/lib -lshaderc_combined -lstdc++
Cflags: -I\${prefix}/include
EOF
}

build_spirv_cross() {
  cmake -S . -B build "${cmake_cross[@]}" -DSPIRV_CROSS_SHARED=OFF -DSPIRV_CROSS_STATIC=ON \
    -DSPIRV_CROSS_CLI=OFF -DSPIRV_CROSS_ENABLE_TESTS=OFF -DSPIRV_CROSS_ENABLE_GLSL=ON \
    -DSPIRV_CROSS_ENABLE_HLSL=ON -DSPIRV_CROSS_ENABLE_C_API=ON -DSPIRV_CROSS_ENABLE_MSL=OFF \
    -DSPIRV_CROSS_ENABLE_CPP=OFF -DSPIRV_CROSS_ENABLE_REFLECT=OFF -DSPIRV_CROSS_ENABLE_UTIL=OFF
  cmake --build build -j "$jobs"
  cmake --install build
  # mpv looks for the shared library's name; here it is the static one.
  cat >"$prefix/lib/pkgconfig/spirv-cross-c-shared.pc" <<EOF
prefix=$prefix
Name: spirv-cross-c-shared
Description: SPIRV-Cross's C interface, static
Version: ${version[spirv-cross]%%+*}
Libs: -L\${prefix}/lib -lspirv-cross-c -lspirv-cross-hlsl -lspirv-cross-glsl -lspirv-cross-core -lstdc++
Cflags: -I\${prefix}/include/spirv_cross
EOF
}

build_mpv() {
  # Only what a library embedded in an editor needs: no player, no scripting, no optical
  # discs; the Windows outputs (Direct3D 11 and OpenGL through the GPU output, Direct3D 9),
  # WASAPI sound, zimg. Linked with -static, every library but Windows's own goes inside,
  # the C++ runtime of the shader compilers and zimg included.
  meson setup build --cross-file "$cross" --prefix "$prefix" --libdir lib --buildtype release \
    -Ddefault_library=shared -Dprefer_static=true --wrap-mode=nodownload \
    -Dlibmpv=true -Dcplayer=false -Dbuild-date=false -Dlua=disabled -Djavascript=disabled \
    -Dlibarchive=disabled -Dlibbluray=disabled -Ddvdnav=disabled -Dcdda=disabled \
    -Duchardet=disabled -Dlcms2=disabled -Djpeg=disabled -Drubberband=disabled \
    -Dvapoursynth=disabled -Dlibplacebo=disabled -Dvulkan=disabled -Dsdl2=disabled \
    -Dmanpage-build=disabled -Diconv=disabled -Dopenal=disabled -Dcaca=disabled \
    -Dsixel=disabled -Degl-angle=disabled -Degl-angle-lib=disabled -Degl-angle-win32=disabled \
    -Dzimg=enabled -Dzlib=enabled -Dlibavdevice=enabled -Dd3d11=enabled -Ddirect3d=enabled \
    -Dgl-win32=enabled -Dwasapi=enabled -Dshaderc=enabled -Dspirv-cross=enabled \
    -Dc_link_args=-static
  ninja -C build -j "$jobs"
  ninja -C build install
}

# The processor time of this shell's finished children, in seconds: with the time on the clock
# it tells what the build costs on a machine that others share.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{print int(($16 + $17) / tick)}' /proc/$$/stat
}
times=$work/times.txt
[ -f "$times" ] || echo "# part, seconds on the clock, seconds of processor time" >"$times"
for part in fribidi freetype harfbuzz libass zimg dav1d ffmpeg spirv-tools glslang shaderc \
  spirv-cross mpv; do
  [ -f "$work/done-$part" ] && continue
  say "$part ${version[$part]}"
  part_started=$(date +%s)
  part_cpu=$(cpu_seconds)
  # errexit holds in the subshell only when its status is not tested by || or if.
  set +e
  (
    set -e
    unpack "$part"
    "build_${part//-/_}"
  ) >"$work/logs/$part.log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -40 "$work/logs/$part.log" >&2
    say "$part failed (the whole log: $work/logs/$part.log)"
    exit 1
  fi
  echo "$part $(($(date +%s) - part_started)) $(($(cpu_seconds) - part_cpu))" >>"$times"
  touch "$work/done-$part"
done

dll=$prefix/bin/libmpv-2.dll
imports=$($host-objdump -p "$dll" | awk '/DLL Name:/ {print tolower($3)}' | sort | tr '\n' ' ')
say "libmpv-2.dll imports: $imports"
for i in $imports; do
  case $i in
    lib*.dll)
      say "libmpv-2.dll needs $i, which is no part of Windows"
      exit 1
      ;;
  esac
done

rm -rf "$out.new"
mkdir -p "$out.new/bin" "$out.new/include"
cp "$dll" "$out.new/bin/"
cp -r "$prefix/include/mpv" "$out.new/include/"
for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done >"$out.new/versions.txt"
tools >>"$out.new/versions.txt"
awk '/^[^#]/ {clock += $2; cpu += $3} END {print "total", clock, cpu}' "$times" >>"$times"
cp "$times" "$out.new/times.txt"
rm -rf "$out"
mv "$out.new" "$out"
[ -n "${TREL_LIBMPV_WIN_WORK:-}" ] || rm -rf "$work"
say "built $out/bin/libmpv-2.dll"
echo "$out/bin"
