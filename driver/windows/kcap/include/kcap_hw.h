// The board function as the host sees it over PCIe: identity, BAR0
// application registers, outbound windows, the general-purpose registers
// (command mailbox, heartbeat tick, firmware stage), the boot-loader
// handshake, where the boot images go, and the names of the interrupt
// events. The driver, the host library and the board side all build on these
// values. Self-contained; C and C++.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- PCI identity ----------------------------------------------------------

// PCI vendor id of the maker's boards (one value for the whole system).
#define KCAP_PCI_VENDOR_ID 0x1D4Bu
#define KCAP_PCI_DEVICE_8008 0x8008u
#define KCAP_PCI_DEVICE_8032 0x8032u  // two functions, one per system-on-chip, same serial

// ---- BAR0 application registers (32 bits each) -----------------------------

#define KCAP_REG_CMD_STATUS 0x004
#define KCAP_CMD_OB_XLT_EN (1u << 1)  // outbound translation on
#define KCAP_CMD_IB_XLT_EN (1u << 2)  // inbound translation on
#define KCAP_REG_OB_SIZE 0x030        // 0 selects 1 MiB outbound windows
#define KCAP_REG_MSI_IRQ 0x054        // doorbell: writing n raises the board's interrupt n
#define KCAP_REG_GP0 0x070            // command mailbox (KCAP_MAILBOX_*)
#define KCAP_REG_GP1 0x074            // heartbeat tick of the running firmware
#define KCAP_REG_GP2 0x078            // firmware stage (KCAP_STAGE_*)
#define KCAP_REG_GP3 0x07C
#define FIRMWARE_TICK_REG KCAP_REG_GP1
#define FIRMWARE_STAGE_REG KCAP_REG_GP2
// Outbound window n: low word (bit 0 enables the window) and high word of the
// host physical address it reaches.
#define KCAP_REG_OB_OFFSET_INDEX(n) (0x200 + 8 * (n))
#define KCAP_REG_OB_OFFSET_HI(n) (0x204 + 8 * (n))
#define KCAP_OB_ENABLE 1u
// Inbound entry m: the BAR it serves, that BAR's bus address, and the board
// address the BAR's first byte reaches.
#define KCAP_REG_IB_BAR(m) (0x300 + 16 * (m))
#define KCAP_REG_IB_START_LO(m) (0x304 + 16 * (m))
#define KCAP_REG_IB_START_HI(m) (0x308 + 16 * (m))
#define KCAP_REG_IB_OFFSET(m) (0x30C + 16 * (m))
#define KCAP_IB_ENTRIES 4u

// The host region reaches the board through these outbound windows.
#define KCAP_OB_WINDOWS 24u
#define KCAP_OB_WINDOW_SIZE 0x100000u

// ---- General-purpose registers ---------------------------------------------

// Commands the driver writes into gp0.
#define KCAP_MAILBOX_PING 0xAAAAu
#define KCAP_MAILBOX_RESET 0xDEADu

// Firmware stages in gp2. The firmware runs from KCAP_STAGE_RUNNING on, once
// the tick in gp1 moves.
#define KCAP_STAGE_BOOT_LOADER 1u
#define KCAP_STAGE_RUNNING 2u
#define KCAP_STAGE_READY 3u          // the board application serves the host
#define KCAP_STAGE_FLASH_STARTED 4u  // the flasher took the boot-loader image
#define KCAP_STAGE_FLASH_DONE 5u

// ---- Boot loader -----------------------------------------------------------

// Identity image the boot loader leaves in board memory.
#define KCAP_EEPROM_ADDRESS 0x4043FE00u
#define KCAP_EEPROM_SIZE 256
// Handshake: the driver points an inbound window at the handshake address,
// writes KCAP_BOOT_GO into the boot flag and reads it back until it holds an
// acknowledgement (KCAP_BOOT_ACK or 0).
#define KCAP_HANDSHAKE_ADDRESS 0x40400000u
#define KCAP_BOOTFLAG_OFFSET 0x3FFFCu
#define KCAP_BOOTFLAG_ADDRESS (KCAP_HANDSHAKE_ADDRESS + KCAP_BOOTFLAG_OFFSET)
#define KCAP_BOOT_GO 0x5555u
#define KCAP_BOOT_ACK 0xAAAAu

// Board addresses of the images. At start the driver loads the environment
// script, kernel and root file system into their slots; to flash the board
// the host library loads four images, the first (the boot loader, which runs
// where the handshake window points) with the boot handshake.
#define KCAP_ENVSCR_ADDRESS 0x80400000u
#define KCAP_KERNEL_ADDRESS 0x80800000u
#define KCAP_FILESYS_ADDRESS 0x81000000u
#define KCAP_FILESYS_END 0x83000000u
#define KCAP_BOOTLOADER_ADDRESS KCAP_HANDSHAKE_ADDRESS
#define KCAP_FLASH_IMAGE2_ADDRESS KCAP_ENVSCR_ADDRESS
#define KCAP_FLASH_IMAGE3_ADDRESS 0x80E00000u
#define KCAP_FLASH_IMAGE4_ADDRESS 0x80E40000u

// The root file system image ends in a text trailer of this many bytes,
// zero-padded, that names the firmware version and build time:
// "<VERSION>a.b.c.d</VERSION><TIME>seconds</TIME>".
#define KCAP_FW_TRAILER_SIZE 256
#define KCAP_FW_TRAILER_VERSION_OPEN "<VERSION>"
#define KCAP_FW_TRAILER_VERSION_CLOSE "</VERSION>"
#define KCAP_FW_TRAILER_TIME_OPEN "<TIME>"
#define KCAP_FW_TRAILER_TIME_CLOSE "</TIME>"

#pragma pack(push, 1)

// The identity image at KCAP_EEPROM_ADDRESS; texts are zero-padded.
typedef struct _KCAP_EEPROM_IMAGE {
  uint16_t vendorId;
  uint16_t deviceId;
  char serial[16];
  char boardName[16];
  char revision[16];
  char assembly[16];
  uint8_t variant;  // system-on-chip index on the board
  uint8_t rest[187];
} KCAP_EEPROM_IMAGE;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(KCAP_EEPROM_IMAGE) == KCAP_EEPROM_SIZE, "KCAP_EEPROM_IMAGE");
static_assert(offsetof(KCAP_EEPROM_IMAGE, serial) == 4, "KCAP_EEPROM_IMAGE.serial");
static_assert(offsetof(KCAP_EEPROM_IMAGE, boardName) == 20, "KCAP_EEPROM_IMAGE.boardName");
static_assert(offsetof(KCAP_EEPROM_IMAGE, revision) == 36, "KCAP_EEPROM_IMAGE.revision");
static_assert(offsetof(KCAP_EEPROM_IMAGE, assembly) == 52, "KCAP_EEPROM_IMAGE.assembly");
static_assert(offsetof(KCAP_EEPROM_IMAGE, variant) == 68, "KCAP_EEPROM_IMAGE.variant");
static_assert(KCAP_REG_GP1 == KCAP_REG_GP0 + 4 && KCAP_REG_GP2 == KCAP_REG_GP0 + 8 &&
                  KCAP_REG_GP3 == KCAP_REG_GP0 + 12,
              "gp0..gp3 are consecutive words");
static_assert(KCAP_REG_OB_OFFSET_INDEX(KCAP_OB_WINDOWS) <= KCAP_REG_IB_BAR(0), "outbound registers end below inbound");
static_assert(KCAP_REG_IB_OFFSET(KCAP_IB_ENTRIES - 1) < 0x1000, "registers fit the 4 KiB register BAR");
static_assert(KCAP_OB_WINDOW_SIZE % 4096 == 0 && (KCAP_OB_WINDOW_SIZE & (KCAP_OB_WINDOW_SIZE - 1)) == 0,
              "outbound windows are page-aligned powers of two");
static_assert(KCAP_EEPROM_ADDRESS + KCAP_EEPROM_SIZE <= KCAP_BOOTFLAG_ADDRESS, "EEPROM image below the boot flag");
static_assert(KCAP_ENVSCR_ADDRESS < KCAP_KERNEL_ADDRESS && KCAP_KERNEL_ADDRESS < KCAP_FLASH_IMAGE3_ADDRESS &&
                  KCAP_FLASH_IMAGE3_ADDRESS < KCAP_FLASH_IMAGE4_ADDRESS &&
                  KCAP_FLASH_IMAGE4_ADDRESS < KCAP_FILESYS_ADDRESS && KCAP_FILESYS_ADDRESS < KCAP_FILESYS_END,
              "image slots in ascending order");
#endif

// ---- Interrupt events ------------------------------------------------------

// Leaf name of the named event of device d and MSI message n (unsigned long
// arguments, decimal). The driver creates it below "\BaseNamedObjects\";
// user code opens it in the global namespace.
#define KCAP_MSI_EVENT_FORMAT "kcap%lu.msi%lu"
#define KCAP_MSI_EVENT_KERNEL_FORMAT L"\\BaseNamedObjects\\" KCAP_MSI_EVENT_FORMAT
#define KCAP_MSI_EVENT_USER_FORMAT "Global\\" KCAP_MSI_EVENT_FORMAT
