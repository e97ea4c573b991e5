#!/bin/sh
# Mounts a disk, and formats it first only when it does not look formatted:
# a disk that holds a file system is never formatted, whatever else fails.
#
# Usage: safe-format-and-mount.sh [-f fsck_cmd] [-m mkfs_cmd] [-o mount_opts] <device> <mountpoint>

FSCK=fsck.ext4
MKFS="mkfs.ext4 -E lazy_itable_init=0,lazy_journal_init=0 -F"
MOUNT_OPTIONS="discard,defaults"

if [ -f /etc/redhat-release ]; then
  if grep -q " release 6" /etc/redhat-release; then
    # The mkfs of Red Hat 6 does not know lazy_journal_init.
    MKFS="mkfs.ext4 -E lazy_itable_init=0 -F"
  elif grep -q " release 7" /etc/redhat-release; then
    FSCK=fsck.xfs
    MKFS=mkfs.xfs
  fi
fi

LOGTAG=safe_format_and_mount

log() {
  logger -t "${LOGTAG}" -- "$*" 2>/dev/null
  echo "$*"
}

log_error() {
  logger -t "${LOGTAG}" -p user.err -- "$*" 2>/dev/null
  echo "$*" >&2
}

usage() {
  echo "Usage: $0 [-f fsck_cmd] [-m mkfs_cmd] [-o mount_opts] <device> <mountpoint>" >&2
  exit 2
}

while getopts "f:m:o:" opt; do
  case "${opt}" in
    f) FSCK="${OPTARG}" ;;
    m) MKFS="${OPTARG}" ;;
    o) MOUNT_OPTIONS="${OPTARG}" ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -eq 2 ] || usage

DEVICE="$1"
MOUNTPOINT="$2"

if [ ! -b "${DEVICE}" ]; then
  log_error "${DEVICE} is not a block device"
  exit 1
fi
mkdir -p "${MOUNTPOINT}" || exit 1

# A blank disk fails the check; that alone is no reason to stop, the mount
# below tells.
log "Running ${FSCK} -a ${DEVICE}"
# shellcheck disable=SC2086 # the command may carry its own options
${FSCK} -a "${DEVICE}"
FSCK_STATUS=$?
if [ "${FSCK_STATUS}" -ge 8 ]; then
  log_error "${FSCK} -a ${DEVICE} failed with status ${FSCK_STATUS}"
elif [ "${FSCK_STATUS}" -ne 0 ]; then
  log "${FSCK} -a ${DEVICE} corrected errors (status ${FSCK_STATUS})"
fi

if mount -o "${MOUNT_OPTIONS}" "${DEVICE}" "${MOUNTPOINT}"; then
  log "Mounted ${DEVICE} at ${MOUNTPOINT}"
  exit 0
fi

# The mount failed. A disk that holds anything recognisable is left alone:
# formatting it would destroy data.
if blkid -p "${DEVICE}" >/dev/null 2>&1; then
  log_error "${DEVICE} holds a file system but cannot be mounted at ${MOUNTPOINT}; not formatting it"
  exit 1
fi
case "$(file -bsL "${DEVICE}" 2>/dev/null)" in
  data | "") ;;
  *)
    log_error "${DEVICE} holds data ($(file -bsL "${DEVICE}")) but cannot be mounted at ${MOUNTPOINT}; not formatting it"
    exit 1
    ;;
esac

log "Formatting ${DEVICE}: ${MKFS} ${DEVICE}"
# shellcheck disable=SC2086 # the command may carry its own options
if ! ${MKFS} "${DEVICE}"; then
  log_error "Formatting ${DEVICE} failed"
  exit 1
fi

if ! mount -o "${MOUNT_OPTIONS}" "${DEVICE}" "${MOUNTPOINT}"; then
  log_error "Mounting ${DEVICE} at ${MOUNTPOINT} failed after formatting"
  exit 1
fi
log "Mounted ${DEVICE} at ${MOUNTPOINT}"
