// Resource and control numbers of the tool.
#pragma once

inline constexpr unsigned IDD_ABOUTBOX = 100;
inline constexpr unsigned IDS_ABOUTBOX = 101;
inline constexpr unsigned IDD_KORVANE_DIALOG = 102;
inline constexpr unsigned IDD_TRAFFIC_MONITOR = 103;
inline constexpr unsigned IDS_TRAFFIC_MONITOR = 104;
inline constexpr unsigned IDD_REGISTERS = 105;
inline constexpr unsigned IDS_REGISTERS = 106;
inline constexpr unsigned IDD_REGISTER_ROW = 107;
inline constexpr unsigned IDD_REGISTER_VALUE = 108;
inline constexpr unsigned IDR_MAINFRAME = 128;

// Texts the windows show beside their templates, one string resource each in every
// language (ui/resources.cpp and ui/resources_en.h). "%1" marks where a detail goes.
// The main dialog:
inline constexpr unsigned IDS_NO_PORTS = 300;
inline constexpr unsigned IDS_NO_PORT_CHOSEN = 301;
inline constexpr unsigned IDS_OPEN_FAILED = 302;
inline constexpr unsigned IDS_PORT_GONE = 303;
inline constexpr unsigned IDS_OPEN_PORT_FIRST = 304;
inline constexpr unsigned IDS_BAD_FRAME = 305;
inline constexpr unsigned IDS_OPEN = 306;
inline constexpr unsigned IDS_CLOSE = 307;
inline constexpr unsigned IDS_ADAPTER_MAKER = 308;
inline constexpr unsigned IDS_ADAPTER_PRODUCT = 309;
inline constexpr unsigned IDS_ADAPTER_SERIAL = 310;
// A command's result, written into its field.
inline constexpr unsigned IDS_RESULT_SUCCESS = 320;
inline constexpr unsigned IDS_RESULT_FAILURE = 321;
// The traffic monitor's chart: the button's two captions, the legend, saving the picture.
inline constexpr unsigned IDS_CHART_VIEW = 400;
inline constexpr unsigned IDS_LIST_VIEW = 401;
inline constexpr unsigned IDS_ENERGY_SERIES = 402;
inline constexpr unsigned IDS_LOAD_SERIES = 403;
inline constexpr unsigned IDS_IMAGE_FILTER = 404;
inline constexpr unsigned IDS_IMAGE_SAVE_FAILED = 405;
// Why a port did not open, the second line below IDS_OPEN_FAILED.
inline constexpr unsigned IDS_OPEN_NO_PERMISSION_GROUP = 410;
inline constexpr unsigned IDS_OPEN_NO_PERMISSION_OWNER = 411;
inline constexpr unsigned IDS_OPEN_NO_DEVICE = 412;
inline constexpr unsigned IDS_OPEN_IN_USE_BY = 413;
inline constexpr unsigned IDS_OPEN_IN_USE = 414;
inline constexpr unsigned IDS_OPEN_NOT_SERIAL = 415;
inline constexpr unsigned IDS_OPEN_SYSTEM_ERROR = 416;
// A network port's server: not reached, or it refused a setting (the reason in English).
inline constexpr unsigned IDS_OPEN_NETWORK = 417;
// The question when the program ends with monitor rows never saved.
inline constexpr unsigned IDS_UNSAVED_LOG = 420;
// The monitor's rows for the port's sessions: opened with its settings, closed, gone.
inline constexpr unsigned IDS_TRAFFIC_PORT_OPENED = 430;
inline constexpr unsigned IDS_TRAFFIC_PORT_CLOSED = 431;
inline constexpr unsigned IDS_TRAFFIC_PORT_GONE = 432;
// The traffic monitor: its buttons' other states, lists and boxes.
inline constexpr unsigned IDS_TRAFFIC_PAUSE = 500;
inline constexpr unsigned IDS_TRAFFIC_RESUME = 501;
inline constexpr unsigned IDS_TRAFFIC_REPEAT = 502;
inline constexpr unsigned IDS_TRAFFIC_STOP = 503;
inline constexpr unsigned IDS_TRAFFIC_AUTOMATIC = 504;
inline constexpr unsigned IDS_TRAFFIC_FILE_STEM = 505;
inline constexpr unsigned IDS_TRAFFIC_FILTER = 506;
inline constexpr unsigned IDS_TRAFFIC_SAVE_FAILED = 507;
inline constexpr unsigned IDS_TRAFFIC_BAD_INTERVAL = 508;
inline constexpr unsigned IDS_TRAFFIC_SEND_COMMAND_FIRST = 509;
inline constexpr unsigned IDS_TRAFFIC_REPEAT_READS_ONLY = 510;
// The monitor's rows: columns, directions, meanings and verdicts, and why a save failed.
inline constexpr unsigned IDS_TRAFFIC_COLUMN_TIME = 520;
inline constexpr unsigned IDS_TRAFFIC_COLUMN_DIRECTION = 521;
inline constexpr unsigned IDS_TRAFFIC_COLUMN_BYTES = 522;
inline constexpr unsigned IDS_TRAFFIC_COLUMN_MEANING = 523;
inline constexpr unsigned IDS_TRAFFIC_SENT = 524;
inline constexpr unsigned IDS_TRAFFIC_RECEIVED = 525;
inline constexpr unsigned IDS_TRAFFIC_DROPPED = 526;
inline constexpr unsigned IDS_TRAFFIC_ECHO = 527;
inline constexpr unsigned IDS_TRAFFIC_NO_REPLY = 528;
inline constexpr unsigned IDS_TRAFFIC_METER = 529;
inline constexpr unsigned IDS_TRAFFIC_BROADCAST = 530;
inline constexpr unsigned IDS_TRAFFIC_READ_HOLDING = 531;
inline constexpr unsigned IDS_TRAFFIC_READ_INPUT = 532;
inline constexpr unsigned IDS_TRAFFIC_WRITE_REGISTERS = 533;
inline constexpr unsigned IDS_TRAFFIC_VENDOR = 534;
inline constexpr unsigned IDS_TRAFFIC_FUNCTION = 535;
inline constexpr unsigned IDS_TRAFFIC_BAD_CRC = 536;
inline constexpr unsigned IDS_TRAFFIC_TOO_SHORT = 537;
inline constexpr unsigned IDS_TRAFFIC_NO_COMMAND = 538;
inline constexpr unsigned IDS_TRAFFIC_EXCEPTION = 539;
inline constexpr unsigned IDS_TRAFFIC_MISMATCH = 540;
inline constexpr unsigned IDS_SAVE_NO_FILE_NAME = 550;
inline constexpr unsigned IDS_SAVE_NO_PERMISSION = 551;
inline constexpr unsigned IDS_SAVE_NO_FOLDER = 552;
inline constexpr unsigned IDS_SAVE_DISK_FULL = 553;
inline constexpr unsigned IDS_SAVE_READ_ONLY = 554;
inline constexpr unsigned IDS_SAVE_IS_FOLDER = 555;
inline constexpr unsigned IDS_SAVE_NAME_TOO_LONG = 556;
inline constexpr unsigned IDS_SAVE_OTHER_ERROR = 557;
inline constexpr unsigned IDS_SAVE_LINK_LOOP = 558;
// The register window: its columns, its buttons' second captions, its questions and refusals.
inline constexpr unsigned IDS_REG_COLUMN_NAME = 600;
inline constexpr unsigned IDS_REG_COLUMN_FUNCTION = 601;
inline constexpr unsigned IDS_REG_COLUMN_REGISTER = 602;
inline constexpr unsigned IDS_REG_COLUMN_TYPE = 603;
inline constexpr unsigned IDS_REG_COLUMN_ORDER = 604;
inline constexpr unsigned IDS_REG_COLUMN_VALUE = 605;
inline constexpr unsigned IDS_REG_COLUMN_UNIT = 606;
inline constexpr unsigned IDS_REG_COLUMN_STATUS = 607;
inline constexpr unsigned IDS_REG_COLUMN_TIME = 608;
inline constexpr unsigned IDS_REG_HOLDING = 610;
inline constexpr unsigned IDS_REG_INPUT = 611;
inline constexpr unsigned IDS_REG_POLL = 612;
inline constexpr unsigned IDS_REG_STOP = 613;
inline constexpr unsigned IDS_REG_WRITE_QUESTION = 614;
inline constexpr unsigned IDS_REG_NOT_READ = 615;
inline constexpr unsigned IDS_REG_READ_ONLY = 616;
inline constexpr unsigned IDS_REG_BAD_VALUE = 617;
inline constexpr unsigned IDS_REG_BAD_ADDRESS = 618;
inline constexpr unsigned IDS_REG_BAD_PERIOD = 619;
inline constexpr unsigned IDS_REG_CHOOSE_ROW = 620;
inline constexpr unsigned IDS_REG_BAD_ROW = 621;
inline constexpr unsigned IDS_REG_MAP_FILTER = 622;
inline constexpr unsigned IDS_REG_MAP_UNREADABLE = 623;
inline constexpr unsigned IDS_REG_MAP_BAD_ROWS = 624;
inline constexpr unsigned IDS_REG_MAP_SAVE_FAILED = 626;
inline constexpr unsigned IDS_REG_SENDING = 627;
inline constexpr unsigned IDS_REG_FILE_STEM = 628;
inline constexpr unsigned IDS_REG_DIFFERS = 629;
inline constexpr unsigned IDS_REG_SAME_AS_FILE = 630;
inline constexpr unsigned IDS_REG_RESTORE_QUESTION = 631;
inline constexpr unsigned IDS_REG_LINE_SETTINGS_KEPT = 632;
// Keys of the main dialog.
inline constexpr unsigned IDR_MAIN_ACCELERATORS = 129;
// Commands of the About and monitor items in the system menu; the system keeps the low
// four bits. Ctrl+M sends the monitor's, as its accelerator.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
inline constexpr unsigned IDM_TRAFFIC_MONITOR = 0x0020;
inline constexpr unsigned IDM_REGISTERS = 0x0030;

// Controls of dialog 102.
inline constexpr int IDC_OPEN_CLOSE = 1000;
inline constexpr int IDC_SEND_TEXT = 1001;
inline constexpr int IDC_SEND = 1002;
inline constexpr int IDC_METER_NUMBER = 1003;
inline constexpr int IDC_RECEIVE_TEXT = 1004;
inline constexpr int IDC_NEW_METER_NUMBER = 1005;
inline constexpr int IDC_PORT = 1006;
inline constexpr int IDC_BAUD_RATE = 1007;
inline constexpr int IDC_READ_METER_NUMBER = 1008;
inline constexpr int IDC_PARITY = 1009;
inline constexpr int IDC_SET_METER_NUMBER = 1010;
inline constexpr int IDC_ADDRESS = 1011;
inline constexpr int IDC_SET_BAUD_RATE = 1012;
inline constexpr int IDC_READ_ENERGY = 1014;
inline constexpr int IDC_ENERGY = 1015;
inline constexpr int IDC_CLEAR_ENERGY = 1016;
inline constexpr int IDC_CLEAR_STATUS = 1018;
inline constexpr int IDC_SET_METER_NUMBER_STATUS = 1019;
inline constexpr int IDC_SET_BAUD_RATE_STATUS = 1020;
inline constexpr int IDC_SET_PARITY_STATUS = 1021;
inline constexpr int IDC_SET_PARITY = 1022;
inline constexpr int IDC_METER_PARITY = 1023;
inline constexpr int IDC_SET_CYCLE_TIME = 1024;
inline constexpr int IDC_NEW_CYCLE_TIME = 1025;
inline constexpr int IDC_READ_BAUD_RATE = 1026;
inline constexpr int IDC_BAUD_RATE_RESULT = 1027;
inline constexpr int IDC_READ_PARITY = 1028;
inline constexpr int IDC_PARITY_RESULT = 1029;
inline constexpr int IDC_READ_CYCLE_TIME = 1030;
inline constexpr int IDC_CYCLE_TIME_RESULT = 1031;
inline constexpr int IDC_SET_CYCLE_TIME_STATUS = 1032;
inline constexpr int IDC_METER_BAUD_RATE = 1033;
inline constexpr int IDC_RELAY_TRIP = 1034;
inline constexpr int IDC_RELAY_TRIP_STATUS = 1035;
inline constexpr int IDC_RELAY_CLOSE = 1036;
inline constexpr int IDC_RELAY_CLOSE_STATUS = 1037;
inline constexpr int IDC_INIT_METER = 1038;
inline constexpr int IDC_INIT_METER_STATUS = 1039;

// Controls of dialog 103, the traffic monitor.
inline constexpr int IDC_TRAFFIC_LIST = 1100;
inline constexpr int IDC_TRAFFIC_CLEAR = 1101;
inline constexpr int IDC_TRAFFIC_PAUSE = 1102;
inline constexpr int IDC_TRAFFIC_SAVE = 1103;
inline constexpr int IDC_TRAFFIC_REPEAT = 1104;
inline constexpr int IDC_TRAFFIC_REPEAT_SECONDS = 1105;
inline constexpr int IDC_TRAFFIC_TIMEOUT = 1106;
inline constexpr int IDC_TRAFFIC_VIEW = 1107;
inline constexpr int IDC_TRAFFIC_SAVE_IMAGE = 1108;
inline constexpr int IDC_TRAFFIC_CHART = 1109;

// Controls of dialog 105, the register window, and of its row and value dialogs.
inline constexpr int IDC_REG_LIST = 1200;
inline constexpr int IDC_REG_POLL = 1201;
inline constexpr int IDC_REG_PERIOD = 1202;
inline constexpr int IDC_REG_ADD = 1203;
inline constexpr int IDC_REG_EDIT = 1204;
inline constexpr int IDC_REG_REMOVE = 1205;
inline constexpr int IDC_REG_WRITE = 1206;
inline constexpr int IDC_REG_LOAD = 1207;
inline constexpr int IDC_REG_SAVE = 1208;
inline constexpr int IDC_REG_SAVE_VALUES = 1209;
inline constexpr int IDC_REG_RESTORE = 1210;
inline constexpr int IDC_ROW_NAME = 1220;
inline constexpr int IDC_ROW_FUNCTION = 1221;
inline constexpr int IDC_ROW_REGISTER = 1222;
inline constexpr int IDC_ROW_TYPE = 1223;
inline constexpr int IDC_ROW_ORDER = 1224;
inline constexpr int IDC_ROW_COUNT = 1225;
inline constexpr int IDC_ROW_SCALE = 1226;
inline constexpr int IDC_ROW_UNIT = 1227;
inline constexpr int IDC_VALUE_REGISTER = 1240;
inline constexpr int IDC_VALUE_TEXT = 1241;
