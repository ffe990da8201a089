# shellcheck shell=bash
# Every CPU's image, read from the layout itself, without an engine:
# tests/shipped/check_image_layout.py (platforms against the programs' ELF
# headers, what each image holds, each program's first lines under
# qemu-user), and tests/shipped/wrong_image.py, which shows it refuses
# wrong images.
layout_checks() {
    local revision created
    check_part "every CPU's image, from the layout"
    echo "=== The image for every CPU, read from $image"
    revision=$(git rev-parse HEAD)
    source_date_epoch
    created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ)
    tests/shipped/check_image_layout.py "$image" "$name" "$version" "$revision" "$created"
    check $? "every CPU's image, from the layout (above)"
    tests/shipped/wrong_image.py "$image" "$name" "$version" "$revision" "$created"
    check $? "the layout check refuses each wrong image (above)"
}
