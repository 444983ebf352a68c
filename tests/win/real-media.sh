#!/bin/sh
# Makes the media files that the scenarios against a real libmpv play, with ffmpeg, into DIR:
# one file for each pair of codecs and container an ordinary user plays, two seconds of
# libavfilter's test pattern at 30 frames a second (a key frame each second) with a tone.
#   real-media.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
video="testsrc2=size=320x240:rate=30:duration=2"
audio="sine=frequency=440:sample_rate=48000:duration=2"
video_file() { # name video-codec-arguments -- audio-codec-arguments
  name=$1
  shift
  [ -s "$name" ] && return 0
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$video" -f lavfi -i "$audio" \
    -pix_fmt yuv420p -g 30 "$@" "tmp-$name"
  mv "tmp-$name" "$name"
}
audio_file() { # name audio-codec-arguments
  name=$1
  shift
  [ -s "$name" ] && return 0
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$audio" "$@" "tmp-$name"
  mv "tmp-$name" "$name"
}
video_file h264-aac.mp4 -c:v libx264 -preset ultrafast -c:a aac
video_file hevc-aac.mkv -c:v libx265 -preset ultrafast -x265-params log-level=error -c:a aac
video_file vp9-opus.webm -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus
video_file av1-opus.mkv -c:v libaom-av1 -cpu-used 8 -usage realtime -c:a libopus
video_file h264-mp3.mkv -c:v libx264 -preset ultrafast -c:a libmp3lame
video_file vp9-vorbis.webm -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libvorbis
video_file mpeg2-ac3.ts -c:v mpeg2video -c:a ac3
video_file mpeg2-mp2.mpg -c:v mpeg2video -c:a mp2
video_file mpeg4-mp3.avi -c:v mpeg4 -c:a libmp3lame
audio_file tone.mp3 -c:a libmp3lame
audio_file tone.flac -c:a flac
audio_file tone.opus -c:a libopus
audio_file tone.m4a -c:a aac
ls -l
