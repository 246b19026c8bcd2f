/*
 * Holds a fixed table of messages, one row per Id and one column per language, and picks from it
 * by a single column number. SelectLocale turns a locale code into that number through LanguageOf
 * and keeps it in g_language; Get, Format and GetSelectedLocale then read it without a lock, so
 * the choice must be made before other threads use the texts. Format adds arguments to the text
 * that Get returns. The order of the rows must follow the Id enum and the order of the columns
 * must follow kLanguages.
 */
#include "Services/StartUpTexts.h"

#include <cstdarg>

#include "Services/Localization.h"
#include "Services/TextUtils.h"
#include "System/String/String.h"

namespace StartUpTexts {

namespace {

// Sizes both kLanguages and the rows of kTexts. A new language needs a higher count, a code in
// kLanguages and a text at the same position in every row. A row with too many texts does not
// compile, but one with too few does, and leaves null pointers at its end.
constexpr int kLanguageCount = 13;
// The position of a code here is its column in kTexts and the value kept in g_language: enUS is 0,
// deDE is 1 and zhTW is 12. Moving a code means moving its text in every row. enUS has to stay
// first, as column 0 is both the starting value and the last resort of SelectLocale.
const char* const kLanguages[kLanguageCount] = {"enUS", "deDE", "esES", "esMX", "frFR", "itIT", "jaJP",
                                                "koKR", "plPL", "ptBR", "ruRU", "zhCN", "zhTW"};

// Locales that show another's texts, as the launcher has them.
const struct {
    // The code is what a caller may pass; the language is the kLanguages entry whose texts it
    // gets. An alias whose language is not in kLanguages would end as -1 in LanguageOf, although
    // GetLocaleCodes would still list it.
    const char* code;
    const char* language;
} kAliases[] = {{"enGB", "enUS"}, {"enSG", "enUS"}, {"enCN", "zhCN"}, {"enTW", "zhTW"}};

// One row per text, one column per language of kLanguages.
// clang-format off
const char* const kTexts[kIdCount][kLanguageCount] = {
    // kUnableToStartUp
    {"Setup was unable to start up.", "Die Installation konnte nicht starten.",
     "No se ha podido iniciar el programa de instalación.", "No se pudo iniciar el programa de instalación.",
     "L'installation n'a pas pu démarrer.", "Impossibile avviare il programma di installazione.",
     "セットアップを起動できませんでした。", "설치 프로그램을 시작하지 못했습니다.", "Nie można uruchomić instalatora.",
     "Não foi possível iniciar o instalador.", "Не удалось запустить программу установки.", "安装程序无法启动。",
     "安裝程式無法啟動。"},
    // kOK
    {"&OK", "&OK", "&Aceptar", "&Aceptar", "&OK", "&OK", "OK", "확인", "&OK", "&OK", "&ОК", "确定", "確定"},
    // kCommandLineRefused
    {"The command line cannot be used: %s. Nothing was installed.",
     "Die Befehlszeile kann nicht verwendet werden: %s. Es wurde nichts installiert.",
     "No se puede usar la línea de comandos: %s. No se ha instalado nada.",
     "No se puede usar la línea de comandos: %s. No se instaló nada.",
     "La ligne de commande ne peut pas être utilisée : %s. Rien n'a été installé.",
     "Impossibile usare la riga di comando: %s. Non è stato installato nulla.",
     "コマンド ラインを使用できません: %s。何もインストールされていません。",
     "명령줄을 사용할 수 없습니다: %s. 아무것도 설치되지 않았습니다.",
     "Nie można użyć wiersza polecenia: %s. Nic nie zostało zainstalowane.",
     "Não é possível usar a linha de comando: %s. Nada foi instalado.",
     "Невозможно использовать командную строку: %s. Ничего не установлено.",
     "无法使用该命令行：%s。未安装任何内容。", "無法使用此命令列：%s。未安裝任何內容。"},
    // kOptions
    {"Options:", "Optionen:", "Opciones:", "Opciones:", "Options :", "Opzioni:", "オプション:", "옵션:", "Opcje:",
     "Opções:", "Параметры:", "选项：", "選項："},
    // kFileOrFolderValue
    {"=<file or folder>", "=<Datei oder Ordner>", "=<archivo o carpeta>", "=<archivo o carpeta>",
     "=<fichier ou dossier>", "=<file o cartella>", "=<ファイルまたはフォルダー>", "=<파일 또는 폴더>",
     "=<plik lub folder>", "=<arquivo ou pasta>", "=<файл или папка>", "=<文件或文件夹>", "=<檔案或資料夾>"},
    // kNumberValue
    {"=<number>", "=<Zahl>", "=<número>", "=<número>", "=<nombre>", "=<numero>", "=<数値>", "=<숫자>", "=<liczba>",
     "=<número>", "=<число>", "=<数字>", "=<數字>"},
    // kAnyValue
    {"[=<value>]", "[=<Wert>]", "[=<valor>]", "[=<valor>]", "[=<valeur>]", "[=<valore>]", "[=<値>]", "[=<값>]",
     "[=<wartość>]", "[=<valor>]", "[=<значение>]", "[=<值>]", "[=<值>]"},
    // kMayRepeat
    {" (may repeat)", " (mehrfach möglich)", " (se puede repetir)", " (se puede repetir)", " (peut être répétée)",
     " (ripetibile)", " (複数指定可)", " (여러 번 지정 가능)", " (można powtórzyć)", " (pode se repetir)",
     " (можно повторять)", "（可重复）", "（可重複）"},
    // kNeedsFileOrFolder
    {"--%s needs a file or folder name", "--%s braucht den Namen einer Datei oder eines Ordners",
     "--%s necesita el nombre de un archivo o una carpeta", "--%s requiere el nombre de un archivo o una carpeta",
     "--%s doit être suivie d'un nom de fichier ou de dossier", "--%s richiede il nome di un file o di una cartella",
     "--%s にはファイル名またはフォルダー名が必要です", "--%s에는 파일 또는 폴더 이름이 필요합니다",
     "--%s wymaga nazwy pliku lub folderu", "--%s precisa do nome de um arquivo ou de uma pasta",
     "для --%s нужно имя файла или папки", "--%s 需要文件名或文件夹名", "--%s 需要檔案或資料夾名稱"},
    // kNeedsAbsoluteFolder
    {"--destination needs an absolute folder, not %s",
     "--destination braucht einen vollständigen Ordnerpfad, nicht %s",
     "--destination necesita la ruta completa de una carpeta, no %s",
     "--destination requiere la ruta completa de una carpeta, no %s",
     "--destination doit être suivie du chemin complet d'un dossier, et non de %s",
     "--destination richiede il percorso completo di una cartella, non %s",
     "--destination にはフォルダーの完全なパスが必要です (%s は使用できません)",
     "--destination에는 폴더의 전체 경로가 필요합니다(%s은(는) 사용할 수 없음)",
     "--destination wymaga pełnej ścieżki folderu, a nie %s",
     "--destination precisa do caminho completo de uma pasta, não %s",
     "для --destination нужен полный путь к папке, а не %s",
     "--destination 需要文件夹的完整路径，而不是 %s", "--destination 需要資料夾的完整路徑，而不是 %s"},
    // kFolderWindowsCannotMake
    {"--destination names a folder that ends in a dot or a blank, which Windows cannot make: \"%s\"",
     "--destination nennt einen Ordner, der auf einen Punkt oder ein Leerzeichen endet und den Windows nicht anlegen "
     "kann: „%s“",
     "--destination indica una carpeta que termina en punto o en espacio, y Windows no puede crearla: \"%s\"",
     "--destination indica una carpeta que termina en punto o en espacio, y Windows no puede crearla: \"%s\"",
     "--destination désigne un dossier dont le nom se termine par un point ou une espace, que Windows ne peut pas "
     "créer : « %s »",
     "--destination indica una cartella che termina con un punto o uno spazio, che Windows non può creare: \"%s\"",
     "--destination に指定されたフォルダー名はピリオドまたは空白で終わっているため、Windows では作成できません: \"%s\"",
     "--destination에 지정한 폴더 이름이 마침표나 공백으로 끝나서 Windows에서 만들 수 없습니다: \"%s\"",
     "--destination wskazuje folder, którego nazwa kończy się kropką lub spacją, a takiego folderu system Windows "
     "nie może utworzyć: „%s”",
     "--destination indica uma pasta que termina em ponto ou espaço, que o Windows não consegue criar: \"%s\"",
     "--destination указывает папку, имя которой оканчивается точкой или пробелом, — Windows не может ее "
     "создать: «%s»",
     "--destination 指定的文件夹名称以句点或空格结尾，Windows 无法创建：“%s”",
     "--destination 指定的資料夾名稱以句點或空格結尾，Windows 無法建立：「%s」"},
    // kNeedsNumber
    {"--%s needs a number, not \"%s\"", "--%s braucht eine Zahl, nicht „%s“", "--%s necesita un número, no \"%s\"",
     "--%s requiere un número, no \"%s\"", "--%s doit être suivie d'un nombre, et non de « %s »",
     "--%s richiede un numero, non \"%s\"", "--%s には数値が必要です (\"%s\" は使用できません)",
     "--%s에는 숫자가 필요합니다(\"%s\"은(는) 사용할 수 없음)", "--%s wymaga liczby, a nie „%s”",
     "--%s precisa de um número, não \"%s\"", "для --%s нужно число, а не «%s»", "--%s 需要数字，而不是“%s”",
     "--%s 需要數字，而不是「%s」"},
    // kUnknownOption
    {"unknown option: %s", "unbekannte Option: %s", "opción desconocida: %s", "opción desconocida: %s",
     "option inconnue : %s", "opzione sconosciuta: %s", "不明なオプション: %s", "알 수 없는 옵션: %s",
     "nieznana opcja: %s", "opção desconhecida: %s", "неизвестный параметр: %s", "未知选项：%s", "未知的選項：%s"},
    // kUnreadableOption
    {"the option %s could not be read", "die Option %s konnte nicht gelesen werden",
     "no se ha podido leer la opción %s", "no se pudo leer la opción %s", "l'option %s n'a pas pu être lue",
     "impossibile leggere l'opzione %s", "オプション %s を読み取れませんでした", "옵션 %s을(를) 읽을 수 없습니다",
     "nie można odczytać opcji %s", "não foi possível ler a opção %s", "не удалось прочитать параметр %s",
     "无法读取选项 %s", "無法讀取選項 %s"},
    // kUnexpectedArgument
    {"unexpected argument: %s", "unerwartetes Argument: %s", "argumento inesperado: %s", "argumento inesperado: %s",
     "argument inattendu : %s", "argomento imprevisto: %s", "予期しない引数: %s", "예기치 않은 인수: %s",
     "nieoczekiwany argument: %s", "argumento inesperado: %s", "непредвиденный аргумент: %s", "意外的参数：%s",
     "非預期的引數：%s"},
    // kFileNotLoaded
    {"The file \"%s\" could not be loaded.", "Die Datei „%s“ konnte nicht geladen werden.",
     "No se ha podido cargar el archivo \"%s\".", "No se pudo cargar el archivo \"%s\".",
     "Le fichier « %s » n'a pas pu être chargé.", "Impossibile caricare il file \"%s\".",
     "ファイル \"%s\" を読み込めませんでした。", "\"%s\" 파일을 불러오지 못했습니다.", "Nie można wczytać pliku „%s”.",
     "Não foi possível carregar o arquivo \"%s\".", "Не удалось загрузить файл «%s».", "无法加载文件“%s”。",
     "無法載入檔案「%s」。"},
    // kNoPatchFile
    {"There is no patch file to apply.", "Es gibt keine Patch-Datei, die installiert werden könnte.",
     "No hay ningún archivo de parche que aplicar.", "No hay ningún archivo de parche que aplicar.",
     "Aucun fichier de correctif à appliquer.", "Non c'è alcun file di patch da applicare.",
     "適用するパッチ ファイルがありません。", "적용할 패치 파일이 없습니다.", "Brak pliku poprawki do zastosowania.",
     "Não há nenhum arquivo de patch para aplicar.", "Нет файла обновления для установки.", "没有可应用的补丁文件。",
     "沒有可套用的修補程式檔案。"},
    // kStreamingFailed
    {"Unable to initialize streaming. Please check your Internet connection.",
     "Das Streaming konnte nicht gestartet werden. Bitte prüfen Sie Ihre Internetverbindung.",
     "No se ha podido iniciar la descarga en streaming. Compruebe su conexión a Internet.",
     "No se pudo iniciar la descarga en streaming. Revisa tu conexión a Internet.",
     "Le streaming n'a pas pu être initialisé. Vérifiez votre connexion Internet.",
     "Impossibile inizializzare lo streaming. Controllare la connessione a Internet.",
     "ストリーミングを初期化できませんでした。インターネット接続を確認してください。",
     "스트리밍을 초기화하지 못했습니다. 인터넷 연결을 확인하세요.",
     "Nie można zainicjować przesyłania strumieniowego. Sprawdź połączenie z internetem.",
     "Não foi possível inicializar o streaming. Verifique sua conexão com a internet.",
     "Не удалось запустить потоковую загрузку. Проверьте подключение к Интернету.",
     "无法初始化流式传输。请检查您的 Internet 连接。", "無法初始化串流傳輸。請檢查您的網際網路連線。"},
    // kAnotherInstallerRunning
    {"Another installer of this product is running: this one installed nothing.",
     "Ein anderes Installationsprogramm dieses Produkts läuft bereits: Dieses hat nichts installiert.",
     "Ya se está ejecutando otro programa de instalación de este producto; este no ha instalado nada.",
     "Ya se está ejecutando otro programa de instalación de este producto; este no instaló nada.",
     "Un autre programme d'installation de ce produit est en cours d'exécution : celui-ci n'a rien installé.",
     "È già in esecuzione un altro programma di installazione di questo prodotto: questo non ha installato nulla.",
     "この製品の別のセットアップが実行中です。このセットアップでは何もインストールされていません。",
     "이 제품의 다른 설치 프로그램이 실행 중입니다. 이 설치 프로그램은 아무것도 설치하지 않았습니다.",
     "Działa już inny instalator tego produktu; ten niczego nie zainstalował.",
     "Outro instalador deste produto já está em execução; este não instalou nada.",
     "Уже запущена другая программа установки этого продукта; эта ничего не установила.",
     "此产品的另一个安装程序正在运行，本安装程序未安装任何内容。",
     "此產品的另一個安裝程式正在執行，本安裝程式未安裝任何內容。"},
};
// clang-format on

// The column of the chosen language; set once at the start, read afterwards.
int g_language = 0;

// Turns a locale code into a column of kTexts, or -1 when there is none. Aliases are replaced
// first, then the languages are searched: "enTW" becomes "zhTW" and gives 12, "DEde" matches
// "deDE" and gives 1, while an empty code or "svSE" matches nothing and gives -1.
int LanguageOf(const std::string& code) {
    std::string language = code;
    // Each alias is compared with the code as it was passed, not with a language already put in
    // its place, so aliases do not chain: each must name its final language directly.
    for (const auto& alias : kAliases) {
        if (String::EqualsNoCase(code.c_str(), alias.code))
            language = alias.language;
    }
    for (int column = 0; column < kLanguageCount; ++column) {
        if (String::EqualsNoCase(language.c_str(), kLanguages[column]))
            return column;
    }
    // A plain -1 instead of a default column lets SelectLocale tell an unknown code from enUS,
    // which is column 0, and try the user's locale next.
    return -1;
}

}  // namespace

// Tries the given code, then the user's locale, then column 0. "frFR" gives 4 at once. "svSE"
// gives -1, so a user locale of "itIT" decides and gives 5; if that locale is unknown as well, the
// texts are those of enUS.
void SelectLocale(const std::string& code) {
    const int language = LanguageOf(code);
    // The user's locale is asked for just when the given code has no column, and it goes through
    // LanguageOf too, so aliases work for it as well.
    g_language = language >= 0 ? language : LanguageOf(GetUserLocaleCode());
    // A -1 must not stay here, because Get and GetSelectedLocale use the value as an array index
    // without checking it.
    if (g_language < 0)
        g_language = 0;
}

// Gives the code as spelled in kLanguages, not the one passed to SelectLocale: after "engb" it
// returns "enUS". An alias is therefore never returned.
std::string GetSelectedLocale() {
    return kLanguages[g_language];
}

// Lists the 13 languages in column order, then the 4 aliases, 17 codes in all. LanguageOf finds a
// column for each of them, so a caller can use the list to check a code before passing it to
// SelectLocale.
std::vector<std::string> GetLocaleCodes() {
    std::vector<std::string> codes(std::begin(kLanguages), std::end(kLanguages));
    for (const auto& alias : kAliases)
        codes.push_back(alias.code);
    return codes;
}

// The pointer leads to a string literal, so it stays valid for the whole run and must not be
// freed. An id below 0, or kIdCount and above, gives an empty string instead of reading outside
// the table.
const char* Get(Id id) {
    return id >= 0 && id < kIdCount ? kTexts[id][g_language] : "";
}

// The arguments must match the placeholders of the text in number, order and type, and the
// compiler cannot check this, as the format comes from a table. Strings go in as const char*, not
// as std::string. Each translation has to keep the placeholders of its row in the same order:
// kNeedsNumber takes the option's name first and the value second, so "x" and "abc" give --x needs
// a number, not "abc" in English.
std::string Format(int id, ...) {
    va_list arguments;
    va_start(arguments, id);
    // Id has int as its underlying type, so the cast is valid for any int and the range check in
    // Get still works; an id out of range yields an empty format.
    std::string text = VFormatString(Get(Id(id)), arguments);
    // The finished text waits in a local because va_end has to follow va_start in the same
    // function, before the return.
    va_end(arguments);
    return text;
}

}  // namespace StartUpTexts
