#pragma once
// The launcher's two skinned message boxes, each a page in its own host run modally: the large
// one for errors and notices (a title image and a scrollable text), the small one for short
// questions (an icon and a short text). Both answer the code of the button that closed them.
#include <string>

#include "Platform/Window/RichEdit.h"
#include "Shared/SkinHandling/ColorEdit.h"
#include "Shared/SkinHandling/HXScrollBar.h"
#include "Window/ContentDlg.h"
#include "Window/HXButton.h"
#include "Window/TransparentStatic.h"

// Box types: one OK button (answers 1), or Yes (6) and No (7). Any other shows no button.
constexpr int kBoxOk = 0;
constexpr int kBoxYesNo = 4;

constexpr UINT kSkinMessageBoxTemplate = 160;
constexpr UINT kMessageBoxTemplate = 620;
constexpr int kMessageTextId = 1045;
constexpr int kMessageScrollBarId = 1101;
constexpr int kMessageLabelId = 1099;
constexpr int kSecondLabelId = 1116;
// More lines than this show the scroll bar.
constexpr int kMessageVisibleLines = 11;

class CSkinMsgBoxDlg : public CContentDlg {
public:
    CSkinMsgBoxDlg(const std::string& text, int type);
    ~CSkinMsgBoxDlg() override;

    bool OnShowPage(UINT previousPageId) override;
    bool DrawContent(HDC dc) override;
    // Text and bar as the text's line count asks.
    void RefreshScrollBar();
    bool ScrollBarShown() const;
    HWND TextControl() const { return GetDlgItem(kMessageTextId); }
    // A box without a title picture says what it is in words.
    void SetTitleText(const std::string& title) { m_title = title; }

protected:
    int OnCreate(CREATESTRUCTW* create) override;
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    bool OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void OnScroll(int code, int position);

    std::string m_text;
    std::string m_title;
    int m_type;
    CHXButton m_ok, m_yes, m_no;
    HBRUSH m_brush = nullptr;
    CHXScrollBar m_scrollBar;
    CColorEdit m_edit;
    RECT m_textRect{};
};

class CMsgBoxDlg : public CContentDlg {
public:
    CMsgBoxDlg() : CContentDlg(kMessageBoxTemplate) {}

    void SetMessage(const std::string& text, int type) {
        m_text = text;
        m_type = type;
    }
    bool DrawContent(HDC dc) override;

protected:
    int OnCreate(CREATESTRUCTW* create) override;
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    bool OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    void End(int code) const;

    std::string m_text;
    std::string m_secondText;
    int m_type = kBoxOk;
    CHXButton m_ok, m_yes, m_no;
    CTransparentStatic m_message, m_second;
};

int ShowSkinMessageBox(const std::string& text, const std::string& titleImage, int type,
                       const std::string& titleText = std::string());
int ShowMessageBox(const std::string& text, int type);
// A failed patch in the skinned box with "text_patchaborted.png" where the skin and a display
// are there, else in the class layer's box.
// A title in words replaces the picture (a check that failed began no patch).
void ShowPatchFailure(const std::string& text, const std::string& title = std::string());
// "global/error_back.png" with "global/error_back.bmp" as its mask, or null.
HBITMAP MakeMessageBoxBackground();
