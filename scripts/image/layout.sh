# shellcheck shell=bash
# Every CPU's image, read from the layout itself, without an engine:
# tests/shipped/check_image_layout.py (platforms against the programs' ELF
# headers, what each image holds, each program's first lines under
# qemu-user), and tests/shipped/wrong_image.py, which shows it refuses
# wrong images; then what a host of each CPU pulls from the index
# (tests/shipped/image_platforms.py), not the platforms the index says.
layout_checks() {
    local revision created
    check_part "every CPU's image, from the layout" "from the layout (above)" "refuses each wrong image" \
        "as each CPU's host pulls it" "refuses each wrong index"
    echo "=== The image for every CPU, read from $image"
    revision=$(git rev-parse HEAD)
    source_date_epoch
    created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ)
    tests/shipped/check_image_layout.py "$image" "$name" "$version" "$revision" "$created"
    check $? "every CPU's image, from the layout (above)"
    tests/shipped/wrong_image.py "$image" "$name" "$version" "$revision" "$created"
    check $? "the layout check refuses each wrong image (above)"
    tests/shipped/image_platforms.py "$image" "$version"
    check $? "every CPU's image, as each CPU's host pulls it (above)"
    tests/shipped/image_platforms.py --wrong "$image" "$version"
    check $? "the platform check refuses each wrong index (above)"
}
