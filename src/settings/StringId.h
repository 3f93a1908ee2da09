#pragma once

// Ids of the user-visible texts: line n of the strings file is text n.
enum StringId : int
{
    STR_MAIN_WINDOW_TITLE = 0,
    STR_UNUSED_1 = 1,
    STR_ABOUT_LINK = 2,
    STR_CABINET_PATH = 3,
    STR_SOCKET_INIT_FAILED = 4,
    STR_ACCOUNT_INFO = 5,
    STR_ENTRY_LABEL = 6,
    STR_ITEM_LIST_1 = 7,
    STR_ITEM_LIST_2 = 8,
    STR_ITEM_LABEL_1 = 9,
    STR_ITEM_LABEL_2 = 10,
    STR_INTERNET_OFF_ITEM = 11, // shown while access is on: the item switches it off
    STR_INTERNET_ON_ITEM = 12,
    STR_BALANCE = 13,
    STR_CURRENCY = 14,
    STR_MENU_WEB_CABINET = 15,
    STR_MENU_SETTINGS = 16,
    STR_MENU_ABOUT = 17,
    STR_MENU_EXIT = 18,
    STR_SET_CONNECTION_GROUP = 19,
    STR_SET_ADDRESS = 20,
    STR_SET_PORT = 21,
    STR_SET_LOGIN = 22,
    STR_SET_PASSWORD = 23,
    STR_SET_REFRESH_TIME = 24,
    STR_SET_WEB_SERVER = 25,
    STR_SET_OTHER_GROUP = 26,
    STR_SET_SWITCH_ON_START = 27,
    STR_SET_SWITCH_ON_EXIT = 28,
    STR_SET_START_ON_LOAD = 29,
    STR_SET_SAVE_DATA = 30,
    STR_SET_LANGUAGE = 31,
    STR_SET_OK = 32,
    STR_SET_CANCEL = 33,
    STR_MESSAGES = 34,
    STR_MSG_CLOSE = 35,
    STR_MSG_DELETE = 36,
    STR_STORE_BUSY = 37,      // Delete found the message store held by another program
    STR_OUTDATED_FORMAT = 38, // two %s: the offered version, then the client's own
    STR_NEW_MESSAGES_TITLE = 39,
    STR_NEW_MESSAGES_TEXT = 40,
    STR_ITEM_LIST_3 = 41,
    STR_SETTINGS_CAPTION = 42,
    STR_LANGUAGE_CHANGED = 43,
};

inline constexpr int STR_COUNT = 44;
